/*
 * Asks stat, which follows links, what stands at APath; a failed stat or a regular file gives an
 * empty reason, anything else a short phrase.
 */
#include "FileKind.h"

#include <sys/stat.h>

std::string NotRegularFileReason(const std::string& APath) {
  struct stat Info {};
  if (stat(APath.c_str(), &Info) != 0 || S_ISREG(Info.st_mode)) return std::string();
  if (S_ISFIFO(Info.st_mode)) return "is a FIFO";
  if (S_ISCHR(Info.st_mode) || S_ISBLK(Info.st_mode)) return "is a device";
  if (S_ISSOCK(Info.st_mode)) return "is a socket";
  if (S_ISDIR(Info.st_mode)) return "is a folder";
  return "is not a regular file";
}

#include "LocalFiles.h"

#include <cctype>

#include "AVUtilHlpr.h"

std::string LocalFileUrl(const std::string& APath) {
  // A name that starts with "/" or "./" has no scheme the libraries could take.
  if (APath.empty() || APath[0] == '/') return APath;
  return "./" + APath;
}

void KeepToFileProtocol(AVDictionary** AOptions) { av::av_dict_set(AOptions, "protocol_whitelist", "file", 0); }

std::string LocalPathOf(const std::string& ALibraryName) {
  if (ALibraryName.rfind("file:", 0) == 0) return ALibraryName.substr(5);
  // A scheme as the libraries read one: a letter, then letters, digits, "+", "-" or
  // ".", up to a ":".
  size_t End = 0;
  while (End < ALibraryName.size() &&
         (std::isalnum(static_cast<unsigned char>(ALibraryName[End])) || ALibraryName[End] == '+' ||
          ALibraryName[End] == '-' || ALibraryName[End] == '.'))
    ++End;
  const bool Scheme = End > 0 && End < ALibraryName.size() && ALibraryName[End] == ':' &&
                      std::isalpha(static_cast<unsigned char>(ALibraryName[0]));
  return Scheme ? std::string() : ALibraryName;
}

#include "DesktopTrash.h"

#include <gio/gio.h>

#include <memory>

namespace {

struct TObjectUnref {
  void operator()(void* AObject) const { g_object_unref(AObject); }
};
struct TErrorFree {
  void operator()(GError* AError) const { g_error_free(AError); }
};

}  // namespace

bool MoveToTrash(const std::string& APath, std::string& AError) {
  // GIO picks the trash of each mount by the freedesktop.org rules; a mount
  // without one refuses rather than deleting.
  const std::unique_ptr<GFile, TObjectUnref> File(g_file_new_for_path(APath.c_str()));
  GError* Raw = nullptr;
  const bool Moved = g_file_trash(File.get(), nullptr, &Raw);
  const std::unique_ptr<GError, TErrorFree> Error(Raw);
  if (Moved) return true;
  AError = Error ? Error->message : "the trash refused it";
  return false;
}

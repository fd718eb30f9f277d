// Moving a file to the desktop's trash as the freedesktop.org Trash specification
// describes: the home trash ($XDG_DATA_HOME/Trash) for a file on the home's mount, the
// mount's own $topdir/.Trash-$uid for one elsewhere, each with its ".trashinfo" that
// names the original path, so the file manager can put it back. Never an unlink.
#pragma once

#include <string>

// False with the reason when the file stays where it was (no trash on its mount, no
// right to move it, it is gone).
bool MoveToTrash(const std::string& APath, std::string& AError);

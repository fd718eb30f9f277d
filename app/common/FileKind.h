// What a name on the command line stands for, before anything opens it: opening a FIFO
// nobody writes, or reading a device, would wait or read for ever.
#pragma once

#include <string>

// What stands at APath when it is not a regular file, links followed: "is a FIFO",
// "is a device", "is a socket", "is a folder" or "is not a regular file". Empty for a
// regular file and for a name where nothing stands.
std::string NotRegularFileReason(const std::string& APath);

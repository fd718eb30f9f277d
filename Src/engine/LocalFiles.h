// The one rule for a name that is a path of the file system: whatever it starts with
// ("http:x.flac", "pipe:1", "concat:a|b"), it is opened as a file, and nothing the
// file holds (a playlist, a reference to another file) may reach another protocol.
// The engine, the probe and everything that reads a file back open paths this way.
#pragma once

#include <string>

struct AVDictionary;

// The name the codec libraries take for the path APath: one no protocol prefix can be
// read into ("./http:x.flac"). An absolute path stays as it is.
std::string LocalFileUrl(const std::string& APath);

// Open options that keep an input or output, and whatever it opens in turn, to the
// file protocol.
void KeepToFileProtocol(AVDictionary** AOptions);

// The path a name given to the libraries stands for: "file:" taken off; empty when
// the name is a URL of another protocol.
std::string LocalPathOf(const std::string& ALibraryName);

// The Vorbis comments of a FLAC, Ogg Vorbis or Opus file read from its bytes. The
// libraries keep a value only up to its first NUL; read here, it keeps the rest.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Every comment as (name, value), values byte for byte, NULs included; empty when the
// file is none of those formats or cannot be read.
std::vector<std::pair<std::string, std::string>> ReadVorbisComments(const std::string& AFileName);

// The same from a comment block as it is stored: vendor, count, then the comments.
std::vector<std::pair<std::string, std::string>> ParseVorbisCommentBlock(const std::string& ABlock);

// Splitting one list of files among several machines or jobs: each takes the files of
// its own share, and a file's share depends only on its place in the library, so every
// machine that walks the same library (mounted wherever) splits it the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LibraryWalk.h"

// Share Index (0 to Count - 1) of Count; the default, 0 of 1, is every file.
struct TShard {
  int32_t Index = 0;
  int32_t Count = 1;
};

constexpr int32_t MaxShardCount = 1000000;

// "K/N": share K (from 0) of N. False with the reason in AError otherwise.
bool ParseShard(const std::string& AText, TShard& AShard, std::string& AError);

// What decides a file's share: its path below the folder it was found under, or, for a
// file named itself (or a URL), its name as given.
std::string ShareKeyOf(const TLibraryFile& AFile);

// The share (0 to ACount - 1) of a key: FNV-1a (64 bits) of its bytes, modulo ACount.
int32_t ShareOf(const std::string& AKey, int32_t ACount);

// The files of AShard, in their order.
std::vector<TLibraryFile> FilesOfShard(const std::vector<TLibraryFile>& AFiles, const TShard& AShard);

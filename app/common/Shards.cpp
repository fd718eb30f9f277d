/*
 * Parses a "K/N" option, derives each file's share from a hash of its path relative to its root,
 * and keeps the files whose share matches. FilesOfShard handles each file on its own through
 * ShareKeyOf and ShareOf, so no state is shared, and the N shares together hold each file once.
 */
#include "Shards.h"

#include <filesystem>

#include "MyUtils.h"

namespace fs = std::filesystem;

namespace {

// A whole decimal number without a sign.
bool ReadCount(const std::string& AText, int32_t& AValue) {
  // At most nine digits keeps stoi within int32 range (999999999 fits); longer numbers would
  // exceed MaxShardCount anyway.
  if (AText.empty() || AText.size() > 9) return false;
  for (const char C : AText)
    if (C < '0' || C > '9') return false;
  AValue = std::stoi(AText);
  return true;
}

uint64_t Fnv1a64(const std::string& AText) {
  uint64_t Hash = 14695981039346656037ull;
  for (const unsigned char C : AText) {
    Hash ^= C;
    Hash *= 1099511628211ull;
  }
  return Hash;
}

}  // namespace

bool ParseShard(const std::string& AText, TShard& AShard, std::string& AError) {
  const size_t Slash = AText.find('/');
  TShard Shard;
  if (Slash == std::string::npos || !ReadCount(AText.substr(0, Slash), Shard.Index) ||
      !ReadCount(AText.substr(Slash + 1), Shard.Count) || Shard.Count < 1 || Shard.Count > MaxShardCount ||
      Shard.Index >= Shard.Count) {
    AError = FormatText("--shard takes K/N: share K (from 0 to N - 1) of N (from 1 to %d), not '%s'", MaxShardCount,
                        AText.c_str());
    return false;
  }
  AShard = Shard;
  return true;
}

std::string ShareKeyOf(const TLibraryFile& AFile) {
  if (AFile.Root.empty()) return AFile.File;
  // Both paths are normalized lexically, without touching the disk, so "a/./b" and "a/b" give the
  // same key. generic_string uses '/' separators, and an empty result falls back to the name as
  // given.
  const fs::path Relative =
      fs::path(AFile.File).lexically_normal().lexically_relative(fs::path(AFile.Root).lexically_normal());
  return Relative.empty() ? AFile.File : Relative.generic_string();
}

int32_t ShareOf(const std::string& AKey, int32_t ACount) {
  // With one share every key gets 0 without hashing; otherwise the full 64-bit hash is reduced
  // modulo ACount.
  return ACount <= 1 ? 0 : static_cast<int32_t>(Fnv1a64(AKey) % static_cast<uint64_t>(ACount));
}

std::vector<TLibraryFile> FilesOfShard(const std::vector<TLibraryFile>& AFiles, const TShard& AShard) {
  std::vector<TLibraryFile> Share;
  for (const TLibraryFile& File : AFiles)
    if (ShareOf(ShareKeyOf(File), AShard.Count) == AShard.Index) Share.push_back(File);
  return Share;
}

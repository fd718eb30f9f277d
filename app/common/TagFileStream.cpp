/*
 * Implements TagLib's stream interface over a POSIX descriptor with its own position. Each read
 * and write goes through pread or pwrite at FPosition or at an explicit offset, never through the
 * descriptor's offset. FError keeps the first errno; once it is set, WriteAt and truncate do
 * nothing, and the chunked moves in insert and removeBlock stop.
 */
#include "TagFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Moving a file's tail uses one 1 MiB buffer, whatever the file's size.
constexpr long ChunkSize = 1 << 20;

}  // namespace

TTagFileStream::TTagFileStream(const std::string& AFileName, bool AWrite) : FName(AFileName), FWrite(AWrite) {
  FHandle = ::open(AFileName.c_str(), (AWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (FHandle < 0) FError = errno;
}

TTagFileStream::~TTagFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

bool TTagFileStream::Regular() const {
  struct stat Info {};
  return FHandle >= 0 && ::fstat(FHandle, &Info) == 0 && S_ISREG(Info.st_mode);
}

long TTagFileStream::length() {
  struct stat Info {};
  if (FHandle < 0 || ::fstat(FHandle, &Info) != 0) return Fail(), 0;
  return static_cast<long>(Info.st_size);
}

void TTagFileStream::seek(long AOffset, Position APosition) {
  const long Base = APosition == Beginning ? 0 : APosition == Current ? FPosition : length();
  // A seek before the start clamps to 0; a seek past the end is allowed, and a read there returns
  // nothing.
  FPosition = std::max(0L, Base + AOffset);
}

TagLib::ByteVector TTagFileStream::readBlock(unsigned long ALength) {
  if (FHandle < 0 || ALength == 0) return TagLib::ByteVector();
  const long Available = std::max(0L, length() - FPosition);
  // Only what lies before the end is requested, so reading 100 bytes at position 90 of a 120-byte
  // file returns 30; a short or failed read shrinks the block to what arrived.
  TagLib::ByteVector Block(static_cast<unsigned>(std::min<long>(static_cast<long>(ALength), Available)), 0);
  const long Read = ReadAt(FPosition, Block.data(), Block.size());
  Block.resize(static_cast<unsigned>(std::max(0L, Read)));
  FPosition += Block.size();
  return Block;
}

void TTagFileStream::writeBlock(const TagLib::ByteVector& AData) {
  WriteAt(FPosition, AData.data(), AData.size());
  FPosition += AData.size();
}

void TTagFileStream::insert(const TagLib::ByteVector& AData, unsigned long AStart, unsigned long AReplace) {
  const long Start = static_cast<long>(AStart), Replace = static_cast<long>(AReplace);
  const long Size = static_cast<long>(AData.size());
  // Growing shifts the tail first, working back from the end so that no bytes are overwritten
  // before they are read; shrinking removes the surplus after the new data. Example: 10 bytes
  // replacing 4 at 100 move everything from 104 on by 6, then write at 100.
  if (Size > Replace) {
    MoveTail(Start + Replace, Size - Replace);
  } else if (Size < Replace) {
    removeBlock(AStart + AData.size(), AReplace - AData.size());
  }
  WriteAt(Start, AData.data(), AData.size());
  FPosition = Start + Size;
}

void TTagFileStream::removeBlock(unsigned long AStart, unsigned long ALength) {
  const long Start = static_cast<long>(AStart), Length = static_cast<long>(ALength);
  const long End = length();
  // Example: in a 100-byte file with Start 90 and Length 20, nothing lies past 110 to move, and
  // the file is cut to max(90, 80) = 90.
  if (ALength == 0 || Start >= End) return;
  std::vector<char> Buffer(ChunkSize);
  for (long From = Start + Length; From < End && !FError; From += ChunkSize) {
    const long Read = ReadAt(From, Buffer.data(), std::min<long>(ChunkSize, End - From));
    if (Read <= 0) break;
    WriteAt(From - Length, Buffer.data(), static_cast<size_t>(Read));
  }
  truncate(std::max(Start, End - Length));
}

void TTagFileStream::truncate(long ALength) {
  if (FHandle < 0 || FError) return;
  if (::ftruncate(FHandle, ALength) != 0) Fail();
}

void TTagFileStream::Fail() {
  if (!FError) FError = errno ? errno : EIO;
}

long TTagFileStream::ReadAt(long AOffset, char* AData, size_t ASize) {
  size_t Done = 0;
  while (FHandle >= 0 && Done < ASize) {
    const ssize_t Got = ::pread(FHandle, AData + Done, ASize - Done, AOffset + static_cast<long>(Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return Fail(), -1;
    if (Got == 0) break;
    Done += static_cast<size_t>(Got);
  }
  return static_cast<long>(Done);
}

void TTagFileStream::WriteAt(long AOffset, const char* AData, size_t ASize) {
  // EBADF is set only so that Fail records a reason for a missing or read-only handle.
  if (FHandle < 0 || !FWrite) errno = EBADF;
  if (FHandle < 0 || !FWrite || FError) return Fail();
  size_t Done = 0;
  while (Done < ASize) {
    const ssize_t Put = ::pwrite(FHandle, AData + Done, ASize - Done, AOffset + static_cast<long>(Done));
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) return Fail();
    Done += static_cast<size_t>(Put);
  }
}

void TTagFileStream::MoveTail(long AFrom, long ADistance) {
  const long End = length();
  std::vector<char> Buffer(ChunkSize);
  for (long To = End; To > AFrom && !FError;) {
    const long From = std::max(AFrom, To - ChunkSize);
    const long Read = ReadAt(From, Buffer.data(), static_cast<size_t>(To - From));
    // If a chunk cannot be read whole, this counts as a failure before any part of that chunk is
    // written.
    if (Read != To - From) return Fail();
    WriteAt(From + ADistance, Buffer.data(), static_cast<size_t>(Read));
    To = From;
  }
}

// A file as TagLib reads and edits it, through the system's calls, remembering the
// first failure. TagLib's own file stream drops the results of its writes, so a full
// disk or a file-size limit would look like a saved tag over a damaged file.
#pragma once

#include <taglib/tiostream.h>

#include <string>

class TTagFileStream : public TagLib::IOStream {
public:
  // Opens AFileName for reading, or for reading and writing with AWrite.
  TTagFileStream(const std::string& AFileName, bool AWrite);
  ~TTagFileStream() override;
  TTagFileStream(const TTagFileStream&) = delete;
  TTagFileStream& operator=(const TTagFileStream&) = delete;

  // errno of the first failure (the open's too); 0 when there was none. Nothing more
  // is written after a failed write: what was written stands, and the caller gives the
  // file up.
  int Error() const { return FError; }
  bool Opened() const { return FHandle >= 0; }
  // Whether the file is a regular one.
  bool Regular() const;

  TagLib::FileName name() const override { return FName.c_str(); }
  bool readOnly() const override { return !FWrite; }
  bool isOpen() const override { return FHandle >= 0; }
  long tell() const override { return FPosition; }
  void clear() override {}
  long length() override;
  void seek(long AOffset, Position APosition) override;
  TagLib::ByteVector readBlock(unsigned long ALength) override;
  void writeBlock(const TagLib::ByteVector& AData) override;
  // AData in place of AReplace bytes at AStart; what follows moves along.
  void insert(const TagLib::ByteVector& AData, unsigned long AStart, unsigned long AReplace) override;
  void removeBlock(unsigned long AStart, unsigned long ALength) override;
  void truncate(long ALength) override;

private:
  void Fail();
  long ReadAt(long AOffset, char* AData, size_t ASize);
  void WriteAt(long AOffset, const char* AData, size_t ASize);
  // Moves everything from AFrom on by ADistance bytes towards the end, last chunk first.
  void MoveTail(long AFrom, long ADistance);

  std::string FName;
  bool FWrite = false;
  int FHandle = -1;
  long FPosition = 0;
  int FError = 0;
};

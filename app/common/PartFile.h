// An output written under a hidden name beside its final one, and given its final name
// only once it is whole: a reader never meets half a file under a name that looks like
// a result, and a writer killed at any moment leaves only its hidden part.
//
// The part of "song.mp3" is ".song.mp3.pemmet.part". It appears already locked (an
// flock held as long as its writer's process lives), so a part whose lock is free was
// left by a writer that is gone, and the next run that writes into the folder removes
// it. A part's name follows from its final name: two runs that want the same name meet
// at its part, and the second sees that the first holds it.
#pragma once

#include <cstddef>
#include <string>

// The bytes a part's name adds to its final name.
inline constexpr const char* PartPrefix = ".";
inline constexpr const char* PartSuffix = ".pemmet.part";
size_t PartNameExtra();

// ".NAME.pemmet.part" beside AFinalName.
std::string PartNameFor(const std::string& AFinalName);
// Whether a file name (without its folder) is one a part of this program takes.
bool IsPartName(const std::string& AFileName);

class TPartFile {
public:
  enum class TCreate { Created, Busy, Failed };
  enum class TPublish { Published, NameTaken, Lost, Failed };

  TPartFile() = default;
  ~TPartFile() { Discard(); }
  TPartFile(TPartFile&& AOther) noexcept;
  TPartFile& operator=(TPartFile&& AOther) noexcept;
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;

  // Creates the part of AFinalName, empty and locked. Busy: another writer that is
  // still alive holds that part. Failed: "PART: the system's reason" in AError. A part
  // left by a writer that is gone is taken over.
  TCreate Create(const std::string& AFinalName, std::string& AError);
  bool Active() const { return FFd >= 0; }
  // The name to write to.
  const std::string& Path() const { return FPath; }

  // Flushes the part to the disk and gives it AFinalName, in one step, without
  // replacing anything unless AReplace. NameTaken: something has that name now; the
  // part stays as it was, to be published under another name. Lost: the part is no
  // longer where it was written (removed or replaced meanwhile). Failed: the reason
  // in AError.
  TPublish Publish(const std::string& AFinalName, bool AReplace, std::string& AError);
  // Removes the part (when it is still this writer's) and lets it go.
  void Discard();

private:
  bool StillInPlace() const;
  void Close();

  int FFd = -1;
  std::string FPath;
};

// Removes the parts in AFolder whose writers are gone; the number removed.
int RemoveStaleParts(const std::string& AFolder);

// Output file names derived from input names, never naming a file that exists or
// that another conversion of the same batch is to write.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "PartFile.h"

// Whether a path is already used. Anything at the path counts, a folder too: a file
// of that name could not be written.
using TNameTaken = std::function<bool(const std::string& AFileName)>;
bool OutputNameTaken(const std::string& AFileName);

// AFileName without its extension, then " (" ALabel ")" AExt; when that is taken,
// " (" ALabel " [n])" AExt with the first n from 1 on that is free. The extension is
// what follows the last "." of the file-name part, unless that dot starts the part
// (a hidden file's name has no extension). A name longer than its folder's file
// system allows (with room left for its part's name) loses the end of the input's
// name, never the label, the number or the extension, and never inside a UTF-8
// character.
std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel);
std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel,
                           const TNameTaken& ATaken);
// The longest file name (in bytes, without the folder) the folder of AFileName takes.
size_t NameLimitFor(const std::string& AFileName);
// The longest output name there: its part's name must fit as well.
size_t OutputNameLimitFor(const std::string& AFileName);
// AFileName without its extension, then ASuffix and AExt, the end of the name cut as
// MakeOutputName cuts it.
std::string FitOutputName(const std::string& AFileName, const std::string& ASuffix, const std::string& AExt);

// How long each part of an output's name below a folder may be, in bytes.
struct TNamePartLimits {
  size_t Folder = 255;  // a folder's name
  size_t File = 255;    // the last part, before what MakeOutputName adds
};
// The limits below AFolder (which need not exist yet): a folder's name takes the file
// system's whole limit; the last part leaves room for " (ALabel [nnn])AExt" and for
// the six bytes of the hidden name an output is written under first (".NAME.part").
TNamePartLimits NamePartLimitsBelow(const std::string& AFolder, const std::string& AExt, const std::string& ALabel);

// The names one batch has given out. Every output of a batch is named before any of
// them is written, so a name is also taken while it is reserved here: two inputs
// that would lead to the same output get distinct names. Paths are compared after
// making them absolute and normal, so "out//a.mp3" and "out/./a.mp3" are one name.
// Not for use from several threads at once.
class TOutputNameReservations {
public:
  // MakeOutputName passing over reserved names as well; the result is reserved.
  std::string MakeOutputName(const std::string& AFileName, const std::string& AExt, const std::string& ALabel);
  // MakeOutputName, and the name's part (see PartFile.h) created in APart at once and
  // exclusively: a name whose part another living writer holds moves on to the next
  // number like a name that exists. Nothing under the name itself exists until the
  // part is published. The result is reserved. Empty when the part cannot be created,
  // with "NAME: the system's reason" in AError. ATaken stands in for the look at the
  // disk.
  //
  // With AUnlessTaken, the first name (the one an earlier run would have written) is
  // not passed over for being taken on the disk or held by another writer: the result
  // is empty, with AError saying so and ATakenFirst set. A name this batch reserved
  // is still passed over.
  std::string ClaimOutput(const std::string& AFileName, const std::string& AExt, const std::string& ALabel,
                          TPartFile& APart, std::string& AError, const TNameTaken& ATaken = OutputNameTaken,
                          bool AUnlessTaken = false, bool* ATakenFirst = nullptr);
  // False when the name was reserved already.
  bool Reserve(const std::string& AFileName);
  bool IsReserved(const std::string& AFileName) const;
  // A task that no longer writes its output gives the name back.
  void Release(const std::string& AFileName);
  void Clear() { FNames.clear(); }
  size_t Count() const { return FNames.size(); }

private:
  std::set<std::string> FNames;
};

// ReplayGain values in a finished output's tags, written with TagLib by the output's
// kind (its extension): ID3v2 user texts for MP3 and WAV, Vorbis comments for FLAC
// and Ogg Vorbis, R128 gains alone for Opus (RFC 7845), iTunes freeform items for MP4.
#pragma once

#include <optional>
#include <string>

#include "Loudness.h"

struct TGainTags {
  std::optional<TLoudness> Track;  // a value without loudness writes nothing
  std::optional<TLoudness> Album;
  // Album values carried over from the input go (the sound no longer matches them).
  bool DropAlbum = false;
  int Id3v2Version = 3;  // for a file that has no ID3v2 tag yet; one that has keeps its own
};

// Whether outputs of this extension (".mp3", any case) take gain tags.
bool GainTagsSupported(const std::string& AExtension);
// Writes ATags into APath, a file of the kind AExtension names (APath itself may be a
// part with another name). False with the reason.
bool WriteGainTags(const std::string& APath, const std::string& AExtension, const TGainTags& ATags,
                   std::string& AError);
// The same into a finished output, whole or not at all: a copy beside it (its hidden
// part) takes the tags, is flushed to the disk and replaces it in one rename. On
// failure the output stays as it was. False with the reason.
bool RewriteGainTags(const std::string& AOutput, const TGainTags& ATags, std::string& AError);

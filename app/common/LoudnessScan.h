// A measuring pass: the first audio stream of a file decoded (nothing written) into a
// loudness meter, for a gain that must be known before the conversion encodes.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "Loudness.h"

// Measures the whole of AFileName (a path, opened as a file whatever it starts with)
// into AMeter. Ends early, false, once *AStop is set (when given). False with the
// reason when the file cannot be read or decoded. ATags, when given, gets the file's
// tags by their generic names (Mp3TagsOf).
bool MeasureFileLoudness(const std::string& AFileName, TLoudnessMeter& AMeter, const std::atomic<bool>* AStop,
                         std::string& AError, std::vector<std::pair<std::string, std::string>>* ATags = nullptr);

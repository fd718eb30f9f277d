// What an audio encoder takes (sample rates, sample formats, channel layouts) and the
// choice, within that, for a stream: the stream's own value when the encoder takes it,
// else the nearest one the encoder takes. A value the caller asked for that the encoder
// does not take is not replaced: it fails with a message naming what the encoder takes.
#pragma once

#include <string>

#include "AVHolders.h"

// The sample rate for AEncoder: ARate when it takes it (or names no list); otherwise
// the nearest it takes, the higher of two as near. With AGiven, a rate it does not
// take raises FFMpegException.
int EncoderSampleRate(const AVCodec* AEncoder, int ARate, bool AGiven);

// The sample format for AEncoder: AFormat when it takes it; otherwise the one that
// keeps AFormat's precision at the least cost (the most precise when none keeps it),
// of AFormat's own packing when the encoder offers both. With AGiven, a format it does
// not take raises FFMpegException.
AVSampleFormat EncoderSampleFormat(const AVCodec* AEncoder, AVSampleFormat AFormat, bool AGiven);

// The channel layout for AEncoder into AResult: AWanted when it takes it; else one it
// takes of as many channels; else (not AGiven) the one of the nearest channel count,
// the larger of two as near (5.1 becomes stereo for an encoder of mono and stereo).
// With AGiven, a channel count it does not take raises FFMpegException.
void EncoderChannelLayout(const AVCodec* AEncoder, const AVChannelLayout& AWanted, bool AGiven,
                          AVChannelLayout& AResult);

// What the fuzz targets share: the codec libraries loaded once and kept quiet, a
// scratch folder, quiet engines, and the one way bad text may make the engine fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FFmpeg.h"

// Loads the libraries from the system on the first call; aborts when they cannot be
// loaded (nothing could be fuzzed). Library log lines are formatted, so a bad format
// still reaches the sanitizers, and dropped.
void LoadLibrariesOnce();

// A folder of this process's own under the system's temporary folder, removed at exit.
std::string ScratchFolder();

// An engine made ready for options (Init) whose log goes nowhere.
void MakeQuiet(TCustomFFmpeg& AEngine);

// Runs AAction. Bad values may fail it the engine's documented ways (FFMpegException,
// TAssertionFailure, TConvertError), which give false; any other exception escapes and is reported
// by libFuzzer as a crash.
template <class TAction>
bool SucceedsOrFailsAsDocumented(TAction&& AAction) {
  try {
    AAction();
    return true;
  } catch (const FFMpegException&) {
    return false;
  } catch (const TAssertionFailure&) {
    return false;
  } catch (const TConvertError&) {
    return false;
  }
}

// The named options a fuzzed value may go to, in a fixed order: the vocabulary without
// "vhook", whose value names a module to load and run.
const std::vector<std::string>& FuzzedOptionNames();

// A plausible value for each named option, for the seeds.
std::string SampleValueFor(const std::string& AName, const std::string& AKind);

// Aborts with a message when ACondition is false: a broken promise is a finding.
void Require(bool ACondition, const char* AWhat);

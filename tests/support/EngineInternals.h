// What the engine keeps to itself, opened for tests and the fuzz targets' checks: the
// state a setter stored or a run left, and the private steps a test drives one at a
// time. Programs use the engine's public face only.
#pragma once

#include <ctime>
#include <string>
#include <utility>

#include "FFmpeg.h"

struct TEngineInternals {
  static TEngineState& State(TCustomFFmpeg& AEngine) { return AEngine; }
  static const TEngineState& State(const TCustomFFmpeg& AEngine) { return AEngine; }

  static void Cleanup(TCustomFFmpeg& AEngine) { AEngine.Cleanup(); }
  static bool StoreInputFile(TCustomFFmpeg& AEngine, TInputContextPtr AContext) {
    return AEngine.StoreInputFile(std::move(AContext));
  }
  static bool StoreOutputFile(TCustomFFmpeg& AEngine, TOutputContextPtr AContext) {
    return AEngine.StoreOutputFile(std::move(AContext));
  }
  static void StoreStreamMap(TCustomFFmpeg& AEngine, const TStreamMap& AMap) { AEngine.StoreStreamMap(AMap); }
  static void StoreMetaDataMap(TCustomFFmpeg& AEngine, const TMetaDataMap& AMap) { AEngine.StoreMetaDataMap(AMap); }
  static int32_t OptNameCount(const TCustomFFmpeg& AEngine) { return AEngine.OptNameCount(); }
  static int32_t NetworkTimeout(const TCustomFFmpeg& AEngine) { return AEngine.NetworkTimeout(); }
  static bool FindCodec(TCustomFFmpeg& AEngine, const std::string& AName, int32_t AType, int32_t& AId,
                        bool AEncoder) {
    return AEngine.FindCodec(AName, AType, AId, AEncoder);
  }
  static void ApplyGenericOptions(TCustomFFmpeg& AEngine, void* ATarget, void* ASource, int32_t AFlags) {
    AEngine.ApplyGenericOptions(ATarget, ASource, AFlags);
  }
  static std::string VStatsFileNameFor(const std::tm& ALocalTime) { return TCustomFFmpeg::VStatsFileNameFor(ALocalTime); }
  // The frame hook modules' decision for a picture at APts (HookAction).
  static void DecideModuleHooking(TCustomFFmpeg& AEngine, int64_t APts) { AEngine.DecideModuleHooking(APts); }
};

// The engine's private state: Internals(Engine).AudioChannels.
inline TEngineState& Internals(TCustomFFmpeg& AEngine) { return TEngineInternals::State(AEngine); }
inline const TEngineState& Internals(const TCustomFFmpeg& AEngine) { return TEngineInternals::State(AEngine); }

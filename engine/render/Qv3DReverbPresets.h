#pragma once
// The standard reverb environments of the common effects extension, by
// name: the published values of its preset table, as TQv3DReverbParams.
//
// Threads: constant data; any thread may read it.
#include <cstdint>
#include <string_view>

#include "render/Qv3DReverb.h"

struct TQv3DReverbPreset {
  const char* Name;  // upper case with underscores, as published: "CONCERTHALL"
  TQv3DReverbParams Params;
};

// The number of presets, and preset Index (0 .. count - 1) in the
// published order ("GENERIC" first).
int32_t Qv3DReverbPresetCount() noexcept;
const TQv3DReverbPreset& Qv3DReverbPresetAt(int32_t Index) noexcept;
// The preset of this name, whatever its case; nullptr for none.
const TQv3DReverbPreset* Qv3DFindReverbPreset(std::string_view Name) noexcept;

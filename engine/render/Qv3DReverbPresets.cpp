/*
 * Expands a compact table of environment rows into full parameter presets at compile time and
 * serves them by index or by name. Each row is laid over a default parameter set, and the results
 * form one constant array in the table's order. Both lookups hand out addresses inside that array,
 * so a result stays valid for the whole run and nobody frees it. No start-up step has to run
 * before the first lookup.
 */
#include "render/Qv3DReverbPresets.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <utility>

namespace {

// The values that vary between the standard environments; every one of them
// has gain LF 1, decay LF ratio 1, air absorption 0.9943, HF and LF
// references 5000 and 250 Hz and room rolloff 0.
struct TRow {
  // Must be written in upper case: the search raises only the caller's letters, so a lower-case
  // letter here would never match.
  const char* Name;
  // The rows fill these fields by position, so swapping two floats here without reordering every
  // row still compiles and silently exchanges their values.
  float Density, Diffusion, Gain, GainHF, DecayTime, DecayHFRatio;
  float ReflectionsGain, ReflectionsDelay, LateReverbGain, LateReverbDelay;
  bool DecayHFLimit;
};

// Row order is the public index order, and the first row also answers for indices out of range.
// MOUNTAINS sits at the top of two parameter ranges, with delays of 0.3 and 0.1 s.
constexpr TRow kRows[] = {
    {"GENERIC", 1.0000f, 1.0000f, 0.3162f, 0.8913f, 1.4900f, 0.8300f, 0.0500f, 0.0070f, 1.2589f, 0.0110f, true},
    {"PADDEDCELL", 0.1715f, 1.0000f, 0.3162f, 0.0010f, 0.1700f, 0.1000f, 0.2500f, 0.0010f, 1.2691f, 0.0020f, true},
    {"ROOM", 0.4287f, 1.0000f, 0.3162f, 0.5929f, 0.4000f, 0.8300f, 0.1503f, 0.0020f, 1.0629f, 0.0030f, true},
    {"BATHROOM", 0.1715f, 1.0000f, 0.3162f, 0.2512f, 1.4900f, 0.5400f, 0.6531f, 0.0070f, 3.2734f, 0.0110f, true},
    {"LIVINGROOM", 0.9766f, 1.0000f, 0.3162f, 0.0010f, 0.5000f, 0.1000f, 0.2051f, 0.0030f, 0.2805f, 0.0040f, true},
    {"STONEROOM", 1.0000f, 1.0000f, 0.3162f, 0.7079f, 2.3100f, 0.6400f, 0.4411f, 0.0120f, 1.1003f, 0.0170f, true},
    {"AUDITORIUM", 1.0000f, 1.0000f, 0.3162f, 0.5781f, 4.3200f, 0.5900f, 0.4032f, 0.0200f, 0.7170f, 0.0300f, true},
    {"CONCERTHALL", 1.0000f, 1.0000f, 0.3162f, 0.5623f, 3.9200f, 0.7000f, 0.2427f, 0.0200f, 0.9977f, 0.0290f, true},
    {"CAVE", 1.0000f, 1.0000f, 0.3162f, 1.0000f, 2.9100f, 1.3000f, 0.5000f, 0.0150f, 0.7063f, 0.0220f, false},
    {"ARENA", 1.0000f, 1.0000f, 0.3162f, 0.4477f, 7.2400f, 0.3300f, 0.2612f, 0.0200f, 1.0186f, 0.0300f, true},
    {"HANGAR", 1.0000f, 1.0000f, 0.3162f, 0.3162f, 10.0500f, 0.2300f, 0.5000f, 0.0200f, 1.2560f, 0.0300f, true},
    {"CARPETEDHALLWAY", 0.4287f, 1.0000f, 0.3162f, 0.0100f, 0.3000f, 0.1000f, 0.1215f, 0.0020f, 0.1531f, 0.0300f, true},
    {"HALLWAY", 0.3645f, 1.0000f, 0.3162f, 0.7079f, 1.4900f, 0.5900f, 0.2458f, 0.0070f, 1.6615f, 0.0110f, true},
    {"STONECORRIDOR", 1.0000f, 1.0000f, 0.3162f, 0.7612f, 2.7000f, 0.7900f, 0.2472f, 0.0130f, 1.5758f, 0.0200f, true},
    {"ALLEY", 1.0000f, 0.3000f, 0.3162f, 0.7328f, 1.4900f, 0.8600f, 0.2500f, 0.0070f, 0.9954f, 0.0110f, true},
    {"FOREST", 1.0000f, 0.3000f, 0.3162f, 0.0224f, 1.4900f, 0.5400f, 0.0525f, 0.1620f, 0.7682f, 0.0880f, true},
    {"CITY", 1.0000f, 0.5000f, 0.3162f, 0.3981f, 1.4900f, 0.6700f, 0.0730f, 0.0070f, 0.1427f, 0.0110f, true},
    {"MOUNTAINS", 1.0000f, 0.2700f, 0.3162f, 0.0562f, 1.4900f, 0.2100f, 0.0407f, 0.3000f, 0.1919f, 0.1000f, false},
    {"QUARRY", 1.0000f, 1.0000f, 0.3162f, 0.3162f, 1.4900f, 0.8300f, 0.0000f, 0.0610f, 1.7783f, 0.0250f, true},
    {"PLAIN", 1.0000f, 0.2100f, 0.3162f, 0.1000f, 1.4900f, 0.5000f, 0.0585f, 0.1790f, 0.1089f, 0.1000f, true},
    {"PARKINGLOT", 1.0000f, 1.0000f, 0.3162f, 1.0000f, 1.6500f, 1.5000f, 0.2082f, 0.0080f, 0.2652f, 0.0120f, false},
    {"SEWERPIPE", 0.3071f, 0.8000f, 0.3162f, 0.3162f, 2.8100f, 0.1400f, 1.6387f, 0.0140f, 3.2471f, 0.0210f, true},
    {"UNDERWATER", 0.3645f, 1.0000f, 0.3162f, 0.0100f, 1.4900f, 0.1000f, 0.5963f, 0.0070f, 7.0795f, 0.0110f, true},
    {"DRUGGED", 0.4287f, 0.5000f, 0.3162f, 1.0000f, 8.3900f, 1.3900f, 0.8760f, 0.0020f, 3.1081f, 0.0300f, false},
    {"DIZZY", 0.3645f, 0.6000f, 0.3162f, 0.6310f, 17.2300f, 0.5600f, 0.1392f, 0.0200f, 0.4937f, 0.0300f, false},
    {"PSYCHOTIC", 0.0625f, 0.5000f, 0.3162f, 0.8404f, 7.5600f, 0.9100f, 0.4864f, 0.0200f, 2.4378f, 0.0300f, false},
};
// Taken from the table, so a new row changes the count, the array and the index check together;
// the 26 rows give 26.
constexpr int32_t kCount = static_cast<int32_t>(sizeof kRows / sizeof kRows[0]);

constexpr TQv3DReverbPreset Expand(const TRow& R) {
  // The empty braces apply the member defaults, so changing the default of a parameter not
  // assigned below changes every preset.
  TQv3DReverbPreset p{R.Name, {}};
  p.Params.Density = R.Density;
  p.Params.Diffusion = R.Diffusion;
  p.Params.Gain = R.Gain;
  p.Params.GainHF = R.GainHF;
  p.Params.DecayTime = R.DecayTime;
  p.Params.DecayHFRatio = R.DecayHFRatio;
  p.Params.ReflectionsGain = R.ReflectionsGain;
  p.Params.ReflectionsDelay = R.ReflectionsDelay;
  p.Params.LateReverbGain = R.LateReverbGain;
  p.Params.LateReverbDelay = R.LateReverbDelay;
  p.Params.DecayHFLimit = R.DecayHFLimit;
  return p;  // the rest keep TQv3DReverbParams' defaults, the common values above
}

template <size_t... I>
constexpr std::array<TQv3DReverbPreset, kCount> ExpandAll(std::index_sequence<I...>) {
  return {Expand(kRows[I])...};
}

constexpr std::array<TQv3DReverbPreset, kCount> kPresets = ExpandAll(std::make_index_sequence<kCount>{});

}  // namespace

int32_t Qv3DReverbPresetCount() noexcept { return kCount; }

const TQv3DReverbPreset& Qv3DReverbPresetAt(int32_t Index) noexcept {
  // The range is tested while Index is still signed, so -1 and 26 both give entry 0 instead of
  // becoming a huge or out-of-range subscript.
  return kPresets[static_cast<size_t>(Index < 0 || Index >= kCount ? 0 : Index)];
}

const TQv3DReverbPreset* Qv3DFindReverbPreset(std::string_view Name) noexcept {
  for (const TQv3DReverbPreset& p : kPresets) {
    const std::string_view n = p.Name;
    // Equal lengths are required before any character is compared, which keeps Name[i] in bounds
    // below; an empty name matches no row.
    if (n.size() != Name.size()) continue;
    bool same = true;
    // Stops at the first difference. The cast to unsigned char matters because toupper is
    // undefined for negative char values other than EOF.
    for (size_t i = 0; i < n.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(Name[i])) == static_cast<unsigned char>(n[i]);
    if (same) return &p;
  }
  return nullptr;
}

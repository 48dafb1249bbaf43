#pragma once
// What shapes a positioned voice's sound besides its distance: its own
// filter, occlusion, a sound cone, and the air. Each pass they are combined
// into the one filter the voice's mono signal goes through before its sends
// and its pan (TQv3DVoiceFilter); a voice with none of them set, in an
// environment without air absorption, goes without a filter, exactly as
// before.
//
// Threads: the values are set by other threads under the renderer's lock
// and read by render passes on the audio thread; nothing here allocates.
#include <cstdint>

#include "foundation/CrMath.h"
#include "render/Qv3DVoiceFilter.h"

// Occlusion o (0 to 1) lowers the whole sound by 6 dB times o and its
// treble (5 kHz and above) by a further 24 dB times o: at 1 the sound
// comes 6 dB down and 30 dB down at 5 kHz, as through a wall.
inline constexpr float Qv3DOcclusionDb = -6.0f, Qv3DOcclusionHFDb = -24.0f;
// Air absorption: dB at 5 kHz per metre for a factor of 1.
inline constexpr float Qv3DAirDbPerMetre = -0.05f;
// A change of a voice's filter glides to its new gains through a cascade of
// lags of this time constant in seconds each (TQv3DVoiceFilter::Glide): 10 %
// of the way after 9.5 ms, 90 % after 46 ms, 99 % after 73 ms.
inline constexpr double Qv3DShapingTime = 0.008652;

struct TQv3DVoiceShaping {
  TQv3DFilterGains Filter;  // the voice's own
  float Occlusion = 0.0f;   // 0 to 1
  // The way the voice faces, in world coordinates; all 0: omnidirectional.
  float Direction[3] = {0.0f, 0.0f, 0.0f};
  // The cone: full opening angles in degrees (0 <= inner <= outer <= 360),
  // and the gains beyond the outer one.
  float ConeInner = 360.0f, ConeOuter = 360.0f;
  float ConeOuterGain = 0.0f, ConeOuterGainHF = 1.0f;

  bool Directional() const noexcept { return Direction[0] != 0.0f || Direction[1] != 0.0f || Direction[2] != 0.0f; }
  // Whether anything here asks for a filter.
  bool Any() const noexcept { return !Filter.IsIdentity() || Occlusion != 0.0f || Directional(); }
};

// The gains occlusion gives.
TQv3DFilterGains Qv3DOcclusionGains(float Occlusion) noexcept;
// The cone's gain and treble gain at Degrees between the way the voice
// faces and the way to the listener: 1 inside half the inner angle, the
// outer gains beyond half the outer angle, linear in the angle between.
void Qv3DConeGains(const TQv3DVoiceShaping& Shaping, float Degrees, float& Gain, float& GainHF) noexcept;
// The treble gain of Metres of air for Factor.
float Qv3DAirGainHF(float Factor, float Metres) noexcept;
// The voice's whole filter. Listener maps world coordinates to the
// listener's space (the listener at its origin); Metres is the voice's
// distance in metres.
TQv3DFilterGains Qv3DShapeVoice(const TQv3DVoiceShaping& Shaping, const float Position[3], const TCrMatrix4& Listener,
                                float AirFactor, float Metres) noexcept;

// The filter a pass runs for a voice: begins Filter's pass of Frames frames
// towards what Shaping and the air give, and returns it, or nullptr when it
// leaves the signal as it is (nothing set, nothing left to ramp back from).
// Fresh: the voice starts in this pass, and its filter starts where it is
// meant to be.
TQv3DVoiceFilter* Qv3DPrepareVoiceFilter(TQv3DVoiceFilter& Filter, const TQv3DVoiceShaping& Shaping,
                                         const float Position[3], const TCrMatrix4& Listener, float AirFactor,
                                         float Metres, double SampleRate, int32_t Frames, bool Fresh) noexcept;

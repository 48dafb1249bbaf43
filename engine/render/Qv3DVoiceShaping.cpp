/*
 * Turns a voice's own gains, occlusion, cone and air absorption into one set of filter gains and
 * steers the voice's filter towards it. Qv3DPrepareVoiceFilter takes its goal from Qv3DShapeVoice,
 * which multiplies the contributions, so their decibels add. The low shelf comes from the voice's
 * own filter alone. Nothing is kept here between passes: what carries over lives in the caller's
 * filter.
 */
#include "render/Qv3DVoiceShaping.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

float FromDb(float Db) noexcept { return std::pow(10.0f, Db / 20.0f); }

}  // namespace

TQv3DFilterGains Qv3DOcclusionGains(float Occlusion) noexcept {
  if (Occlusion == 0.0f) return {};
  // Half occlusion gives -3 dB overall (0.708) and -12 dB more in the treble (0.251).
  const float o = std::clamp(Occlusion, 0.0f, 1.0f);
  return {FromDb(Qv3DOcclusionDb * o), FromDb(Qv3DOcclusionHFDb * o), 1.0f};
}

void Qv3DConeGains(const TQv3DVoiceShaping& S, float Degrees, float& Gain, float& GainHF) noexcept {
  const float inner = S.ConeInner * 0.5f, outer = S.ConeOuter * 0.5f;
  // Written negated so that a NaN angle also gets full gain.
  if (!(Degrees > inner)) {
    Gain = GainHF = 1.0f;
  } else if (Degrees >= outer) {
    Gain = S.ConeOuterGain;
    GainHF = S.ConeOuterGainHF;
  } else {
    // Equal angles never reach this division, since past inner is then past outer. Cone 90 to 180,
    // at 67.5 degrees: t = (67.5 - 45) / 45 = 0.5.
    const float t = (Degrees - inner) / (outer - inner);
    Gain = 1.0f + t * (S.ConeOuterGain - 1.0f);
    GainHF = 1.0f + t * (S.ConeOuterGainHF - 1.0f);
  }
}

float Qv3DAirGainHF(float Factor, float Metres) noexcept {
  if (Factor == 0.0f || !(Metres > 0.0f)) return 1.0f;
  return FromDb(Qv3DAirDbPerMetre * Factor * Metres);
}

TQv3DFilterGains Qv3DShapeVoice(const TQv3DVoiceShaping& S, const float Position[3], const TCrMatrix4& Listener,
                                float AirFactor, float Metres) noexcept {
  TQv3DFilterGains g = S.Filter;
  if (S.Occlusion != 0.0f) {
    const TQv3DFilterGains o = Qv3DOcclusionGains(S.Occlusion);
    g.Gain *= o.Gain;
    g.GainHF *= o.GainHF;
  }
  if (S.Directional()) {
    // Both into the listener's space, where the listener sits at the
    // origin: the way to it is minus the voice's position.
    TCrVector4 p{Position[0], Position[1], Position[2], 1.0f}, d{S.Direction[0], S.Direction[1], S.Direction[2], 0.0f};
    TCrVector4 lp, ld;
    VectorTransform(Listener, p, lp);
    VectorTransform(Listener, d, ld);
    const double dot = -(double{lp.x} * ld.x + double{lp.y} * ld.y + double{lp.z} * ld.z);
    const double norms = std::sqrt(double{lp.x} * lp.x + double{lp.y} * lp.y + double{lp.z} * lp.z) *
                         std::sqrt(double{ld.x} * ld.x + double{ld.y} * ld.y + double{ld.z} * ld.z);
    // A voice at the listener's place faces it.
    float degrees = 0.0f;
    // The clamp keeps rounding from pushing the cosine past 1, where acos returns NaN.
    if (norms > 0.0)
      degrees = static_cast<float>(std::acos(std::clamp(dot / norms, -1.0, 1.0)) * 180.0 / std::numbers::pi);
    float cone = 1.0f, coneHF = 1.0f;
    Qv3DConeGains(S, degrees, cone, coneHF);
    g.Gain *= cone;
    g.GainHF *= coneHF;
  }
  g.GainHF *= Qv3DAirGainHF(AirFactor, Metres);
  return g;
}

TQv3DVoiceFilter* Qv3DPrepareVoiceFilter(TQv3DVoiceFilter& Filter, const TQv3DVoiceShaping& Shaping,
                                         const float Position[3], const TCrMatrix4& Listener, float AirFactor,
                                         float Metres, double SampleRate, int32_t Frames, bool Fresh) noexcept {
  const bool wanted = Shaping.Any() || AirFactor != 0.0f;
  // Nothing set and nothing left from an earlier pass: no filter at all.
  if (!wanted && Filter.Target().IsIdentity() && !Filter.Active() && !Filter.Gliding()) return nullptr;
  // With nothing wanted any more the goal is unity, so the old shaping fades out instead of
  // stopping abruptly.
  const TQv3DFilterGains goal =
      wanted ? Qv3DShapeVoice(Shaping, Position, Listener, AirFactor, Metres) : TQv3DFilterGains{};
  if (Fresh)
    Filter.Begin(goal, SampleRate, 0);
  else
    Filter.Glide(goal, Qv3DShapingTime, SampleRate, Frames);
  // The pass has been begun even when nullptr is returned, so the filter's state stays current.
  return Filter.Active() ? &Filter : nullptr;
}

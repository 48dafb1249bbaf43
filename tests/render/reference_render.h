#pragma once
// A plain render pass written straight from the renderer's description:
// every emitter is mixed into the interleaved buffer the moment it is
// reached, one frame at a time through the mapper, reading samples through
// GetPointer and FractionTable from spline rings filled with each sound's
// samples in one Write. A looping sound reads a second ring, written with
// its frames 0 and 1 once more after its last frame, so that its last two
// frames have segments leading into the next repetition. An emitter that
// falls below the gain threshold fades out over one more pass, and so does
// one heard in its last pass that is no longer rendered (it or its sound
// made inactive): it reads on at its last pass's rate while its record
// keeps its position. So do, after the scene, the renderer's tails: the
// emitters of sounds deleted from its list, sound by sound, then the
// stand-ins of freed emitters. A delayed emitter's new record starts at its
// delayed position. The renderer must match it bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "render/Qv3DAudioRenderer.h"

namespace reference {

// The rings of one sound: as it plays once and as it repeats.
struct SoundRings {
  std::unique_ptr<TQv3DAudioRingBuffer> Once, Looped;
  const TQv3DAudioRingBuffer& For(const TQv3DCustomSound* S) const {
    const auto* st = dynamic_cast<const TQv3DStaticSound*>(S);
    return st != nullptr && st->Loop ? *Looped : *Once;
  }
};

inline float Fetch(const TQv3DAudioRingBuffer& B, size_t K, int64_t Cur) {
  if (K >= B.Rings.size()) return 0.0f;
  const TQvRingBuffer& ring = *B.Rings[K];
  int64_t offset = (Cur / 65536) * 16;
  if (B.Loop) {
    if (offset < 0)
      offset += ring.Size;
    else if (offset > ring.Size)
      offset -= ring.Size;
  }
  const uint8_t* p = ring.GetPointer(offset);
  if (p == nullptr) return 0.0f;
  TQvSplineSegment seg;
  std::memcpy(&seg, p, sizeof seg);
  const float t = FractionTable[Cur & 65535];
  float v = seg.C * t + seg.D;
  const float t2 = t * t;
  v = seg.B * t2 + v;
  const float t3 = t2 * t;
  v = seg.A * t3 + v;
  return v;
}

inline float RampT(int32_t N, int32_t FrameCount) {
  return static_cast<float>(static_cast<long double>(N) / static_cast<long double>(FrameCount));
}

inline int64_t RoundLD(long double X) { return static_cast<int64_t>(std::nearbyintl(X)); }

// Where a fade ends: the last pass's step on for FrameCount frames, held
// inside the position range.
inline int64_t FadeTarget(int64_t Last, int64_t Step, int32_t FrameCount) {
  const int64_t bound = 2 * Qv3DPositionLimit / FrameCount;
  return Qv3DClampPosition(Last + std::clamp(Step, -bound, bound) * FrameCount);
}

struct Pass {
  TQv3DSoundRenderer& R;
  TQv3DListener* L;
  int32_t FrameCount;
  float* Buffer;
  bool Written = false;
  std::map<const TQv3DCustomSound*, SoundRings> Rings;

  // The sound's samples as segment rings, made the way a static sound
  // once made its own, for its loop flag of this moment.
  const TQv3DAudioRingBuffer& RingsOf(const TQv3DCustomSound* S) {
    SoundRings& r = Rings[S];
    if (!r.Once) {
      const TQv3DSampleView v = S->View();
      const int32_t ch = static_cast<int32_t>(S->Parameters.Channels);
      r.Once = std::make_unique<TQv3DAudioRingBuffer>(S->Length, ch);
      r.Looped = std::make_unique<TQv3DAudioRingBuffer>(S->Length, ch);
      if (v.Data != nullptr && S->Length > 0) {
        r.Once->Write(S->Length, v.Data);
        std::vector<float> more(v.Data, v.Data + static_cast<size_t>(S->Length) * ch);
        for (int32_t f = 0; f < 2; ++f)
          for (int32_t c = 0; c < ch; ++c) more.push_back(v.Data[static_cast<size_t>(f % S->Length) * ch + c]);
        r.Looped->Write(S->Length + 2, more.data());
      }
      if (v.Segments == 0) {  // emptied by Reset
        r.Once->Clear();
        r.Looped->Clear();
      }
      r.Once->Loop = false;
      r.Looped->Loop = true;
    }
    return r.For(S);
  }

  static bool Heard(const TQv3DGainValues& G, size_t N) {
    if (G.size() != N) return false;
    for (float g : G)
      if (g != 0.0f) return true;
    return false;
  }

  void Positional(TQv3DEmitterProps& Rec, bool Overwrite, TQv3DCustomEmitter* E, bool Ending) {
    const uint8_t f = E->Flags & L->Flags;
    float d = 0.0f;
    TCrVector4 v;
    VectorTransform(L->Matrix, TCrVector4{E->Position.x, E->Position.y, E->Position.z, 1.0f}, v);
    if (f & 3)
      d = static_cast<float>(std::sqrt((long double)v.x * v.x + (long double)v.y * v.y + (long double)v.z * v.z));
    float g = 1.0f;
    bool hasAngle = false;
    float angle = 0.0f;
    if (Ending || (f & rfGain)) {
      const float dg = R.Environment->DistanceGain(d * R.Environment->DistanceScale, E->MaxDistance, E->Rolloff,
                                                   E->ReferenceDistance);
      g = static_cast<float>((long double)dg * ((long double)E->Gain * (long double)L->Gain));
      const bool below = Ending || !(g >= R.Environment->GainThreshold) || !std::isfinite(g);
      if (below && !Heard(Rec.Gains, R.SpeakerSetup->SpeakerCount)) return;
      if (below) g = 0.0f;  // one pass that ramps down to silence
      const double r = std::sqrt((double)v.x * v.x + (double)v.y * v.y);
      if (!below && std::fabs(r) > 1e-12) {
        hasAngle = true;
        angle = static_cast<float>(std::acos((long double)v.x / (long double)r));
        if (!(v.y >= 0)) angle = static_cast<float>(2.0L * 3.141592653589793238462643383279502884L - angle);
      }
    }
    const int32_t n = R.SpeakerSetup->SpeakerCount;
    std::vector<float> gains(n), mix(n);
    for (int32_t i = 0; i < n; ++i) gains[i] = hasAngle ? R.SpeakerSetup->GetGain(i, angle) * g : g;
    const bool fresh = Rec.Gains.empty() && n > 0;
    if (Rec.Gains.size() != static_cast<size_t>(n)) Rec.Gains = gains;
    const int64_t p = E->GetPlaybackPosition();
    int64_t target = p;
    if (f & rfDelay) {
      target = p - RoundLD((long double)d * R.Environment->DistanceScale / R.Environment->SpeedOfSound *
                           (long double)E->Sound->Parameters.Frequency * 65536.0L);
      if (fresh) Rec.LastPosition -= p - target;  // the first pass starts where the sound is heard
    }
    Written = true;
    if (Ending) target = FadeTarget(Rec.LastPosition, Rec.LastStep, FrameCount);
    const int64_t step = (target - Rec.LastPosition) / FrameCount;
    int64_t cur = Rec.LastPosition - E->LoopBase;
    float* cursor = Buffer;
    for (int32_t k = 0; k < FrameCount; ++k) {
      const float t = RampT(k, FrameCount);
      const float s = Fetch(RingsOf(E->Sound), 0, cur);
      for (int32_t i = 0; i < n; ++i) {
        const float bracket = (1.0f - t) * Rec.Gains[i] + gains[i] * t;
        mix[i] = bracket * s;
      }
      R.SpeakerSetup->Mapper->Mix(mix.data(), cursor, Overwrite);
      cur += step;
    }
    Rec.Gains = gains;
    if (Ending) return;
    Rec.LastPosition = target;
    Rec.LastStep = step;
  }

  void Direct(TQv3DEmitterProps& Rec, bool Overwrite, TQv3DCustomEmitter* E, bool Ending) {
    TQv3DCustomSound* snd = E->Sound;
    const size_t n = snd->Parameters.Channels;
    std::vector<float> scratch(n);
    const TQv3DAudioRingBuffer& rings = RingsOf(snd);
    const uint8_t f = E->Flags & L->Flags;
    if (snd->Mapper->ChannelCount == 0)
      snd->Mapper->SetPassThrough(static_cast<int32_t>(n), R.SpeakerSetup->ChannelCount);
    float g = 1.0f;
    if (f & rfGain) {
      g = E->Gain * L->Gain;
      if (!(g >= R.Environment->GainThreshold) || !std::isfinite(g)) {
        if (!Heard(Rec.Gains, 1)) return;
        g = 0.0f;
      }
    }
    if (Ending) g = 0.0f;
    if (Rec.Gains.size() != 1) Rec.Gains.assign(1, g);
    const int64_t to = Ending ? FadeTarget(Rec.LastPosition, Rec.LastStep, FrameCount) : E->GetPlaybackPosition();
    const int64_t step = (to - Rec.LastPosition) / FrameCount;
    int64_t cur = Rec.LastPosition - E->LoopBase;
    Written = true;
    float* cursor = Buffer;
    for (int32_t k = 0; k < FrameCount; ++k) {
      const float t = RampT(k, FrameCount);
      for (size_t c = 0; c < n; ++c) {
        const float bracket = (1.0f - t) * Rec.Gains[0] + g * t;
        scratch[c] = Fetch(rings, c, cur) * bracket;
      }
      snd->Mapper->Mix(scratch.data(), cursor, Overwrite);
      cur += step;
    }
    Rec.Gains[0] = g;
    if (Ending) return;
    Rec.LastPosition = to;
    Rec.LastStep = step;
  }

  // An emitter not rendered in this pass: its fade, where it was heard.
  void End(TQv3DCustomEmitter* E) {
    TQv3DEmitterProps* rec = L->EmitterProps->FindProps(E);
    if (rec == nullptr) return;
    const bool direct = E->RendersDirect();
    if (!Heard(rec->Gains, direct ? 1 : static_cast<size_t>(R.SpeakerSetup->SpeakerCount))) return;
    rec->Used = true;
    rec->Ending = true;
    const bool overwrite = !Written;
    if (direct)
      Direct(*rec, overwrite, E, true);
    else
      Positional(*rec, overwrite, E, true);
  }

  void Run() {
    if (FrameCount <= 0 || Buffer == nullptr || L == nullptr) return;
    L->EmitterProps->BeginPass();
    const long double td = (long double)FrameCount / (long double)R.Frequency * R.Environment->TimeScale;
    L->DoUpdate(static_cast<double>(td));
    const int32_t sounds = R.Sounds->Count();
    for (int32_t i = 0; i < sounds; ++i) {
      TQv3DCustomSound* snd = R.Sounds->Items(i);
      if (!snd->Active) {
        for (int32_t j = 0; j < snd->Emitters->Count(); ++j) End(snd->Emitters->Items(j));
        continue;
      }
      snd->Update(td);
      const int32_t emitters = snd->Emitters->Count();
      for (int32_t j = 0; j < emitters; ++j) {
        TQv3DCustomEmitter* e = snd->Emitters->Items(j);
        if (!e->Active) {
          End(e);
          continue;
        }
        TQv3DEmitterProps& rec = L->EmitterProps->GetProps(e);
        e->Advance(td);
        const bool overwrite = !Written;
        if (e->RendersDirect())
          Direct(rec, overwrite, e, false);
        else
          Positional(rec, overwrite, e, false);
      }
    }
    TQv3DTails& tails = *R.Tails;
    for (int32_t i = 0; i < tails.SoundCount(); ++i)
      if (TQv3DCustomSound* snd = tails.Sound(i))
        for (int32_t j = 0; j < snd->Emitters->Count(); ++j) End(snd->Emitters->Items(j));
    for (int32_t i = 0; i < tails.EmitterCount(); ++i)
      if (TQv3DCustomEmitter* e = tails.Emitter(i)) End(e);
    if (!Written)
      for (int64_t k = 0; k < (int64_t)FrameCount * R.SpeakerSetup->ChannelCount; ++k) Buffer[k] = 0.0f;
    tails.EndPass(*L->EmitterProps);
    L->EmitterProps->EndPass();
  }
};

// One reference render pass over the scene of R.
inline void Render(TQv3DSoundRenderer& R, TQv3DListener* L, int32_t FrameCount, float* Buffer) {
  Pass{R, L, FrameCount, Buffer, false, {}}.Run();
}

}  // namespace reference

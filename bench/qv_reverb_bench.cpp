// The cost of one reverb slot at 48 kHz into 6 channels: one looping mono
// voice (noise) rendered in passes of 480 frames with a send to a slot
// against the same voice without it, so the difference is the slot's and
// the send's. The same two scenes go through OpenAL Soft's loopback device
// (5.1 float, its EFX reverb with the same parameters on an auxiliary slot
// the source sends to) in the same run, when the library is there.
//
//   qv_reverb_bench [--preset NAME] [--seconds S] [--repeat R]
//
// One line: the preset, ns per frame of our slot, its share of one core,
// then OpenAL Soft's figures and the ratio (above 1: ours is faster). Each
// figure is the best of R runs (5 unless told), the four kinds taking turns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BenchOpenAL.h"
#include "foundation/CrMath.h"
#include "foundation/CrUnits.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/Qv3DReverbPresets.h"
#include "render/Qv3DRingBuffer.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr int kPass = 480;

std::vector<float> Noise() {
  std::vector<float> n(kRate);
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (float& x : n) x = u(g);
  return n;
}

double Seconds(std::chrono::steady_clock::time_point A, std::chrono::steady_clock::time_point B) {
  return std::chrono::duration<double>(B - A).count();
}

// ns per frame of our renderer with the voice, sending to a slot or not.
double RunOurs(const TQv3DReverbParams& P, bool Send, int Passes) {
  const std::vector<float> noise = Noise();
  TQv3DSoundRenderer r(6, kRate);
  TQv3DListener listener;
  auto* sound = new TQv3DStaticSound(noise.data(), kRate, MakeAudioParameters(kRate, 1, 0));
  r.Sounds->Add(sound);  // owns it, as its list owns the emitter
  sound->SetLoop(true);
  auto* e = new TQv3DStaticEmitter(sound);
  e->Position = TQv3DVector{1.0f, -2.0f, 0.0f};
  if (Send) e->Sends.Set(r.Effects->Adopt(r.Effects->Make(P)), 1.0f, 1.0f, 1.0f);
  std::vector<float> out(static_cast<size_t>(kPass) * 6);
  for (int i = 0; i < 50; ++i) r.Render(&listener, kPass, out.data());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Passes; ++i) r.Render(&listener, kPass, out.data());
  return Seconds(start, std::chrono::steady_clock::now()) * 1e9 / (static_cast<double>(Passes) * kPass);
}

void SetEffect(benchopenal::TOpenAL& Al, ALuint Effect, const TQv3DReverbParams& P) {
  Al.Effecti(Effect, AL_EFFECT_TYPE, AL_EFFECT_EAXREVERB);
  const struct {
    ALenum Name;
    float Value;
  } values[] = {{AL_EAXREVERB_DENSITY, P.Density},
                {AL_EAXREVERB_DIFFUSION, P.Diffusion},
                {AL_EAXREVERB_GAIN, P.Gain},
                {AL_EAXREVERB_GAINHF, P.GainHF},
                {AL_EAXREVERB_GAINLF, P.GainLF},
                {AL_EAXREVERB_DECAY_TIME, P.DecayTime},
                {AL_EAXREVERB_DECAY_HFRATIO, P.DecayHFRatio},
                {AL_EAXREVERB_DECAY_LFRATIO, P.DecayLFRatio},
                {AL_EAXREVERB_REFLECTIONS_GAIN, P.ReflectionsGain},
                {AL_EAXREVERB_REFLECTIONS_DELAY, P.ReflectionsDelay},
                {AL_EAXREVERB_LATE_REVERB_GAIN, P.LateReverbGain},
                {AL_EAXREVERB_LATE_REVERB_DELAY, P.LateReverbDelay},
                {AL_EAXREVERB_AIR_ABSORPTION_GAINHF, P.AirAbsorptionGainHF},
                {AL_EAXREVERB_ROOM_ROLLOFF_FACTOR, P.RoomRolloffFactor},
                {AL_EAXREVERB_HFREFERENCE, P.HFReference},
                {AL_EAXREVERB_LFREFERENCE, P.LFReference}};
  for (const auto& v : values) Al.Effectf(Effect, v.Name, v.Value);
  Al.Effecti(Effect, AL_EAXREVERB_DECAY_HFLIMIT, P.DecayHFLimit ? AL_TRUE : AL_FALSE);
}

// ns per frame of OpenAL Soft with the source, sending to a reverb slot or
// not; negative when it cannot be used.
double RunOpenAL(const TQv3DReverbParams& P, bool Send, int Passes) {
  benchopenal::TOpenAL al;
  if (!al.Load()) return -1;
  benchopenal::TLoopback loopback(al, ALC_5POINT1_SOFT, static_cast<ALCint>(kRate),
                                  {ALC_HRTF_SOFT, ALC_FALSE, ALC_MAX_AUXILIARY_SENDS, 1});
  double result = -1;
  if (loopback.Ready()) {
    ALCdevice* device = loopback.Device();
    const std::vector<float> noise = Noise();
    std::vector<int16_t> pcm(noise.size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(std::lrint(noise[i] * 32767.0f));
    ALuint buffer = 0, source = 0, effect = 0, slot = 0;
    al.GenBuffers(1, &buffer);
    al.BufferData(buffer, AL_FORMAT_MONO16, pcm.data(), static_cast<ALsizei>(pcm.size() * 2), kRate);
    al.GenSources(1, &source);
    al.Sourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    al.Sourcei(source, AL_LOOPING, AL_TRUE);
    al.Source3f(source, AL_POSITION, 1.0f, 0.0f, -2.0f);
    if (Send) {
      al.GenEffects(1, &effect);
      SetEffect(al, effect, P);
      al.GenSlots(1, &slot);
      al.Sloti(slot, AL_EFFECTSLOT_EFFECT, static_cast<ALint>(effect));
      al.Source3i(source, AL_AUXILIARY_SEND_FILTER, static_cast<ALint>(slot), 0, AL_FILTER_NULL);
    }
    al.SourcePlay(source);
    if (al.GetError() == AL_NO_ERROR) {
      std::vector<float> out(static_cast<size_t>(kPass) * 6);
      for (int i = 0; i < 50; ++i) al.RenderSamples(device, out.data(), kPass);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < Passes; ++i) al.RenderSamples(device, out.data(), kPass);
      result = Seconds(start, std::chrono::steady_clock::now()) * 1e9 / (static_cast<double>(Passes) * kPass);
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "GENERIC";
  double seconds = 10;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--preset" && i + 1 < argc)
      preset = argv[++i];
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (arg == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--preset NAME] [--seconds S] [--repeat R]\n", argv[0]);
      return 2;
    }
  }
  const TQv3DReverbPreset* p = Qv3DFindReverbPreset(preset);
  if (p == nullptr) {
    std::fprintf(stderr, "no preset %s\n", preset.c_str());
    return 2;
  }
  TCrUnitSequence units{&CrMathUnit, &Qv3DRingBufferUnit};
  const int passes = std::max(1, static_cast<int>(seconds * kRate / kPass));
  // Each run of one kind is followed by one of every other, so that a
  // machine whose load changes meanwhile weighs on all four alike.
  double dry = 1e30, wet = 1e30, theirDry = 1e30, theirWet = 1e30;
  for (int r = 0; r < repeat; ++r) {
    dry = std::min(dry, RunOurs(p->Params, false, passes));
    wet = std::min(wet, RunOurs(p->Params, true, passes));
    theirDry = std::min(theirDry, RunOpenAL(p->Params, false, passes));
    theirWet = std::min(theirWet, RunOpenAL(p->Params, true, passes));
  }
  const double ours = wet - dry;
  std::printf(
      "reverb preset=%s rate=%u channels=6 slot_ns_per_frame=%.1f core_pct=%.3f (voice alone %.1f, with send %.1f)",
      p->Name, kRate, ours, ours * kRate * 1e-9 * 100.0, dry, wet);
  if (theirDry > 0 && theirWet > 0) {
    const double theirs = theirWet - theirDry;
    std::printf(" openal_slot_ns_per_frame=%.1f (source alone %.1f, with send %.1f) ratio=%.2f", theirs, theirDry,
                theirWet, theirs / ours);
  } else {
    std::printf(" openal=unavailable");
  }
  std::printf("\n");
  return 0;
}

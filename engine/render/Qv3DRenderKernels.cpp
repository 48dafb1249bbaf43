/*
 * Mixes the jobs of a render pass one frame at a time in plain scalar code, and picks the vector
 * kernels that may stand in for it. A positional job's sample comes from the sound's spline or
 * from a ready mono block, is scaled by ramped speaker gains and is added through the flat pan
 * matrix onto planar rows. A direct job skips the speakers and goes through its mapper's own
 * matrix with one gain. The rows accumulate over jobs, so they are interleaved only after the last
 * job is mixed. Kernel choice compares the pan matrix with the built-in layouts, then takes the
 * widest set that the processor and the caller's limit allow.
 */
#include "render/Qv3DRenderKernels.h"

#include <algorithm>
#include <vector>

#include "render/Qv3DRingBuffer.h"
#include "render/QvAudioSpline.h"

namespace qvkernel {

float FetchSample(const TQv3DSampleView& Sound, size_t Channel, int64_t Cur) noexcept {
  if (Channel >= static_cast<size_t>(Sound.Channels)) return 0.0f;
  // The high bits choose the segment and the low 16 the point within it: Cur = 163840 (2.5 frames)
  // gives segment 2 and table entry 32768.
  int64_t index = Cur / 65536;  // truncates toward zero
  if (Sound.Loop) {
    // One repetition back or on: joins the end of one repetition to the
    // start of the next while the loop base has already moved.
    if (index < 0)
      index += Sound.Frames;
    else if (index > Sound.Frames)
      index -= Sound.Frames;
  }
  // Only one repetition was added or taken off above, so a position further out can still miss the
  // segments and yields silence instead of a read outside the data.
  if (index < 0 || index >= Sound.Segments) return 0.0f;
  const size_t stride = static_cast<size_t>(Sound.Channels);
  const TQvSplineSegment seg = index < Sound.Straight
                                   ? SplineSegmentAt(Sound.Data + Channel, stride, index)
                                   : SplineSegmentLooped(Sound.Data + Channel, stride, Sound.Frames, index);
  return SplineEvaluate(seg, FractionTable[Cur & 65535]);
}

namespace {

// Planar rows into interleaved frames; the common channel counts unrolled.
template <int Channels>
void InterleaveFixed(float* Out, float* const* Rows, int32_t Frames) {
  for (int32_t i = 0; i < Frames; ++i)
    for (int c = 0; c < Channels; ++c) Out[static_cast<size_t>(i) * Channels + c] = Rows[c][i];
}

}  // namespace

void Interleave(float* Out, float* const* Rows, int32_t Channels, int32_t Frames) noexcept {
  switch (Channels) {
    case 1: return InterleaveFixed<1>(Out, Rows, Frames);
    case 2: return InterleaveFixed<2>(Out, Rows, Frames);
    case 4: return InterleaveFixed<4>(Out, Rows, Frames);
    case 6: return InterleaveFixed<6>(Out, Rows, Frames);
    case 8: return InterleaveFixed<8>(Out, Rows, Frames);
    default:
      for (int32_t i = 0; i < Frames; ++i)
        for (int32_t c = 0; c < Channels; ++c) *Out++ = Rows[c][i];
  }
}

namespace {

// One frame of a positional job whose sample is S, exactly as the mapper
// would mix it.
// Audio thread: no allocation, no blocking.
void PositionalFrame(const TJob& J, const TPanMatrix& M, const TChunk& C, int32_t i, float s) {
  const float t = C.T[i], om = C.OneMinusT[i];
  float v[kMaxSpeakers];
  for (int32_t k = 0; k < M.Speakers; ++k) {
    // With G0 = 0.2, G1 = 0.6 and t = 0.25 the gain is 0.15 + 0.15 = 0.3.
    const float g = om * J.G0[k] + J.G1[k] * t;
    v[k] = g * s;
  }
  for (int32_t c = 0; c < M.Channels; ++c) {
    const float* w = M.W + static_cast<size_t>(c) * static_cast<size_t>(M.Speakers);
    // Starts from what earlier jobs left in the row and adds speakers in index order; float
    // addition depends on order, so regrouping the terms could change the bits.
    float sum = C.Rows[c][i];
    for (int32_t k = 0; k < M.Speakers; ++k) sum = sum + v[k] * w[k];
    C.Rows[c][i] = sum;
  }
}

}  // namespace

void PositionalPlain(const TJob& J, const TPanMatrix& M, const TChunk& C, int32_t From, int32_t To) noexcept {
  // Each position is computed from the start of the pass, not stepped from the previous frame, so
  // a range can begin anywhere in a chunk and still meet its neighbours exactly.
  for (int32_t i = From; i < To; ++i)
    PositionalFrame(J, M, C, i, FetchSample(J.Source, 0, J.Cur0 + (C.First + i) * J.Step));
}

void PositionalFrom(const TJob& J, const float* Mono, const TPanMatrix& M, const TChunk& C, int32_t From,
                    int32_t To) noexcept {
  for (int32_t i = From; i < To; ++i) PositionalFrame(J, M, C, i, Mono[i]);
}

void DirectPlain(const TJob& J, const TChunk& C, float* Scratch, size_t ScratchSize) noexcept {
  // Channels the mapper does not hear add terms of weight 0, which change
  // no sum: they are neither read nor added, so a sound of thousands of
  // channels costs what its first eight cost.
  const size_t sources =
      std::min({static_cast<size_t>(J.Source.Channels), static_cast<size_t>(J.Mapper->HeardCount()), ScratchSize});
  const auto& matrix = J.Mapper->Matrix;
  const size_t rows = std::min(matrix.size(), static_cast<size_t>(C.Channels));
  for (int32_t i = 0; i < C.Frames; ++i) {
    const int64_t n = C.First + i;
    const int64_t cur = J.Cur0 + n * J.Step;
    const float t = C.T[i], om = C.OneMinusT[i];
    const float g = om * J.G0[0] + J.G1[0] * t;
    // Every heard channel is fetched and scaled once per frame, before the rows are mixed, because
    // several rows may use the same one.
    for (size_t c = 0; c < sources; ++c) Scratch[c] = FetchSample(J.Source, c, cur) * g;
    for (size_t r = 0; r < rows; ++r) {
      const std::vector<float>& w = matrix[r];
      const size_t cols = std::min(w.size(), sources);
      float sum = C.Rows[r][i];
      for (size_t s = 0; s < cols; ++s) sum = sum + Scratch[s] * w[s];
      C.Rows[r][i] = sum;
    }
  }
}

namespace {

template <class L>
bool LayoutMatches(const TPanMatrix& M) {
  // Sizes are compared first, which keeps the index into M.W within the matrix. Weights must be
  // equal exactly, since a vector kernel uses the layout's constants and never reads M's.
  if (M.Channels != L::Channels || M.Speakers != L::Speakers) return false;
  for (int c = 0; c < L::Channels; ++c)
    for (int s = 0; s < L::Speakers; ++s)
      if (M.W[c * L::Speakers + s] != L::W[c][s]) return false;
  return true;
}

// __builtin_cpu_supports wants a literal, hence one function per set.
bool HasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

int BuiltInLayout(const TPanMatrix& M) noexcept {
  if (LayoutMatches<TLayout1>(M)) return 1;
  if (LayoutMatches<TLayout2>(M)) return 2;
  if (LayoutMatches<TLayout4>(M)) return 4;
  if (LayoutMatches<TLayout6>(M)) return 6;
  if (LayoutMatches<TLayout8>(M)) return 8;
  return 0;
}

TKernelSet ChooseKernels(const TPanMatrix& M, int MaxWidth) {
  static constexpr const char* kNames[2][9] = {
      {"", "avx512/1", "avx512/2", "", "avx512/4", "", "avx512/6", "", "avx512/8"},
      {"", "avx2/1", "avx2/2", "", "avx2/4", "", "avx2/6", "", "avx2/8"}};
  TKernelSet set;
  // A MaxWidth of 8 keeps the 16-frame kernels out even on a processor that has them.
  const bool wide = MaxWidth >= 16 && HasAvx512();
  if (wide) set.Interleave = &Avx512Interleave;
  const int layout = BuiltInLayout(M);
  if (wide)
    set.Mono = Avx512Positional(1);
  else if (MaxWidth >= 8 && HasAvx2())
    set.Mono = Avx2Positional(1);
  // Interleave and Mono do not depend on the pan matrix, so a setup that matches no layout still
  // keeps them, while its positional jobs go the portable way.
  if (layout == 0) return set;
  if (wide) {
    set.Positional = Avx512Positional(layout);
    set.Panned = Avx512Panned(layout);
    set.Filtered = Avx512Filtered(layout);
    // Without a 16-frame kernel for this layout, control falls through to the 8-frame set, which
    // replaces Panned and Filtered as well, so that these three come from one instruction set.
    if (set.Positional != nullptr) {
      set.Width = 16;
      set.Name = kNames[0][layout];
      return set;
    }
  }
  if (MaxWidth >= 8 && HasAvx2()) {
    set.Positional = Avx2Positional(layout);
    set.Panned = Avx2Panned(layout);
    set.Filtered = Avx2Filtered(layout);
    if (set.Positional != nullptr) {
      set.Width = 8;
      set.Name = kNames[1][layout];
    }
  }
  return set;
}

}  // namespace qvkernel

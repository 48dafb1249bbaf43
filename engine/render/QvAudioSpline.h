#pragma once
// Cubic Hermite spline segments: the per-frame record a 3D ring buffer
// stores, the per-channel state that builds them from a running sample
// stream, and the evaluation a reader performs at a fractional position.
//
// Every step is one single-precision operation in the order written here;
// the renderer's vectorised paths repeat exactly these steps, so keep the
// order when touching them (the build forbids fused multiply-add).
#include <memory>

// One frame of one channel: v(t) = A*t^3 + B*t^2 + C*t + D for t in [0, 1).
struct TQvSplineSegment {
  float A;  // t^3
  float B;  // t^2
  float C;  // t: the tangent at the segment's start
  float D;  // the sample at the segment's start
};
static_assert(sizeof(TQvSplineSegment) == 16, "segments are 16 bytes in the rings");

// The last two samples of a channel and the tangent at the older one.
struct TQvSplineState {
  float P0;
  float P1;
  float Tangent;
};

// A state primed from a channel's first two samples; the first tangent is 0.
std::unique_ptr<TQvSplineState> SplineStateCreate(float P0, float P1);
void SplineStateRelease(std::unique_ptr<TQvSplineState>& State) noexcept;

// The tangent at P1 between its neighbours P0 and X: the central
// difference, except at a strict local extremum, where it is 0 so the
// curve does not overshoot its end samples.
inline float SplineTangent(float P0, float P1, float X) {
  if ((P0 < P1 && X < P1) || (P0 > P1 && X > P1)) return 0.0f;
  return (X - P0) / 2.0f;
}

// The segment from P0 to P1 with tangent T at P0 and M at P1.
inline TQvSplineSegment SplineSegment(float P0, float P1, float T, float M) {
  TQvSplineSegment seg;
  seg.D = P0;
  seg.C = T;
  const float e = M - T;
  const float f = P1 - T - P0;
  seg.A = e - 2.0f * f;
  seg.B = 3.0f * f - e;
  return seg;
}

// Takes the next sample X and returns the segment from P0 to P1; the state
// moves on by one sample.
inline TQvSplineSegment SplineAppend(TQvSplineState& S, float X) {
  const float m = SplineTangent(S.P0, S.P1, X);
  const TQvSplineSegment seg = SplineSegment(S.P0, S.P1, S.Tangent, m);
  S.P0 = S.P1;
  S.P1 = X;
  S.Tangent = m;
  return seg;
}

// Segment K of one channel of a whole sound, built from its samples alone:
// X points at the channel's sample of frame 0, Stride floats apart, and
// frames K - 1 .. K + 2 must exist (frame K - 1 only for K > 0). It equals
// the segment K that appending the samples one by one yields, since that
// depends on nothing else (the tangent at frame 0 is 0). Every reader of a
// sound's curve builds its segments here.
inline TQvSplineSegment SplineSegmentAt(const float* X, size_t Stride, int64_t K) {
  const float* p = X + static_cast<size_t>(K) * Stride;
  const float p0 = p[0], p1 = p[Stride], p2 = p[2 * Stride];
  const float t = K == 0 ? 0.0f : SplineTangent(*(p - Stride), p0, p1);
  return SplineSegment(p0, p1, t, SplineTangent(p0, p1, p2));
}

// Segment K of one channel of a looping sound of Frames frames, whose
// frames 0 and 1 follow its last frame: as if they had been appended after
// it. For K < Frames - 2 it equals SplineSegmentAt.
inline TQvSplineSegment SplineSegmentLooped(const float* X, size_t Stride, int64_t Frames, int64_t K) {
  auto at = [X, Stride, Frames](int64_t F) { return X[static_cast<size_t>(F % Frames) * Stride]; };
  const float p0 = at(K), p1 = at(K + 1), p2 = at(K + 2);
  const float t = K == 0 ? 0.0f : SplineTangent(at(K - 1), p0, p1);
  return SplineSegment(p0, p1, t, SplineTangent(p0, p1, p2));
}

// Horner-like evaluation in the fixed order C*t + D, then + B*t^2, then
// + A*t^3. Audio thread: pure arithmetic.
inline float SplineEvaluate(const TQvSplineSegment& Seg, float T) {
  float v = Seg.C * T + Seg.D;
  const float t2 = T * T;
  v = Seg.B * t2 + v;
  const float t3 = t2 * T;
  v = Seg.A * t3 + v;
  return v;
}

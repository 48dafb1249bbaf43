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

// Takes the next sample X and returns the segment from P0 to P1; the state
// moves on by one sample. The tangent at P1 is the central difference,
// except at a strict local extremum, where it is 0 so the curve does not
// overshoot its end samples.
inline TQvSplineSegment SplineAppend(TQvSplineState& S, float X) {
  TQvSplineSegment seg;
  seg.D = S.P0;
  seg.C = S.Tangent;
  float m;
  if ((S.P0 < S.P1 && X < S.P1) || (S.P0 > S.P1 && X > S.P1))
    m = 0.0f;
  else
    m = (X - S.P0) / 2.0f;
  const float e = m - S.Tangent;
  const float f = S.P1 - S.Tangent - S.P0;
  seg.A = e - 2.0f * f;
  seg.B = 3.0f * f - e;
  S.P0 = S.P1;
  S.P1 = X;
  S.Tangent = m;
  return seg;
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

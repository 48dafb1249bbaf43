/*
 * Creates and frees the state SplineAppend advances; the zero tangent makes the first segment
 * start flat.
 */
#include "render/QvAudioSpline.h"

std::unique_ptr<TQvSplineState> SplineStateCreate(float P0, float P1) {
  auto state = std::make_unique<TQvSplineState>();
  state->P0 = P0;
  state->P1 = P1;
  state->Tangent = 0.0f;
  return state;
}

void SplineStateRelease(std::unique_ptr<TQvSplineState>& State) noexcept { State.reset(); }

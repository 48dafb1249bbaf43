/*
 * Translates reads and seeks between window and source positions; the source's own position is the
 * only cursor, so Seek sets where the next Read starts.
 */
#include "store/CrStream.h"

#include <algorithm>
#include <limits>

#include "foundation/CrMessages.h"

namespace {

// a + b without signed overflow; the result is clamped to the window later.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs operands of the same sign, so the sign of b tells which limit was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

TCrSandboxedStreamAdapter::TCrSandboxedStreamAdapter(TStream& Source, int64_t WindowOffset, int64_t WindowSize)
    : Source_(Source), WindowOffset_(WindowOffset), WindowSize_(WindowSize) {}

int32_t TCrSandboxedStreamAdapter::Read(void* Buffer, int32_t Count) {
  const int64_t P = WindowPosition();
  int64_t N = Count;
  // With WindowSize_ 10 and P 7, a Count of 8 is cut to 3; with P 12 this gives -2, which then
  // becomes 0.
  if (SaturatingAdd(P, N) > WindowSize_) N = WindowSize_ - P;
  if (N < 0) N = 0;
  return Source_.Read(Buffer, static_cast<int32_t>(N));
}

int32_t TCrSandboxedStreamAdapter::Write(const void*, int32_t) { throw ECrStreamIO(SCrStreamReadOnly); }

int64_t TCrSandboxedStreamAdapter::Seek(int64_t Offset, int Origin) {
  int64_t Target;
  switch (Origin) {
    case soFromBeginning: Target = Offset; break;
    case soFromCurrent: Target = SaturatingAdd(WindowPosition(), Offset); break;
    case soFromEnd: Target = SaturatingAdd(WindowSize_, Offset); break;
    default: return WindowPosition();
  }
  // std::clamp needs its upper bound not below the lower one, hence the inner max for a negative
  // WindowSize_.
  Target = std::clamp<int64_t>(Target, 0, std::max<int64_t>(WindowSize_, 0));
  Source_.Seek(WindowOffset_ + Target, soFromBeginning);
  return WindowPosition();
}

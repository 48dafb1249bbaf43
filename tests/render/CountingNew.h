#pragma once
// Counts what one thread allocates through the global operator new, which
// this test program replaces (CountingNew.cpp). Only a thread inside a
// TAllocationWatch is counted, so GoogleTest and the engine's other threads
// do not disturb the count. Memory taken from the C heap directly is not
// seen.
#include <cstddef>
#include <cstdint>

namespace alloctest {

// What the watched stretches of one thread allocated and freed, added up
// over every watch given it.
struct TAllocationTally {
  uint64_t News = 0;
  uint64_t Deletes = 0;
  // The sizes of the first allocations, for a failure message.
  static constexpr int kSizes = 4;
  size_t Sizes[kSizes] = {};
};

// Counts into Into while it lives; on the constructing thread only. Not
// nested.
class TAllocationWatch {
public:
  explicit TAllocationWatch(TAllocationTally& Into);
  ~TAllocationWatch();
  TAllocationWatch(const TAllocationWatch&) = delete;
  TAllocationWatch& operator=(const TAllocationWatch&) = delete;
};

}  // namespace alloctest

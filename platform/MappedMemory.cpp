/*
 * Keeps one contiguous mapped block behind a stream position. Write and SetSize obtain room
 * through Reserve, which picks a page-rounded capacity and leaves the mapping itself to Remap.
 * They share one rule: bytes from Size_ up to Capacity_ are zero, so enlarging the stream needs no
 * clearing. A remap may move the block, so a pointer from Memory can go stale when the capacity
 * changes.
 */
#include "platform/MappedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/Exceptions.h"

namespace {

size_t PageSize() {
  static const size_t Size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return Size;
}

size_t RoundToPages(size_t Bytes) {
  const size_t P = PageSize();
  if (Bytes > std::numeric_limits<size_t>::max() - P) throw std::bad_alloc();
  return (Bytes + P - 1) / P * P;
}

// Transparent huge pages pay from this size on: one fault per 2 MB instead
// of one per page.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

TMappedMemoryStream::~TMappedMemoryStream() {
  if (Data_ != nullptr) munmap(Data_, Capacity_);
}

// Bytes must be a whole number of pages. On failure it throws before any field changes, so the old
// block and its contents stay usable.
void TMappedMemoryStream::Remap(size_t Bytes) {
  if (Bytes == Capacity_) return;
  if (Bytes == 0) {
    munmap(Data_, Capacity_);
    Data_ = nullptr;
    Capacity_ = 0;
    return;
  }
  void* P = Data_ == nullptr ? mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : mremap(Data_, Capacity_, Bytes, MREMAP_MAYMOVE);
  if (P == MAP_FAILED) throw std::bad_alloc();
  const bool Grown = Bytes > Capacity_;
  Data_ = static_cast<uint8_t*>(P);
  Capacity_ = Bytes;
  // Only a hint: where the system refuses, ordinary pages serve the same.
  if (Grown && Bytes >= kHugePage) madvise(Data_, Bytes, MADV_HUGEPAGE);
}

void TMappedMemoryStream::Reserve(size_t Bytes) {
  if (Bytes <= Capacity_) return;
  // With 4096-byte pages and 8192 bytes held, a request for 8193 gives 16384, while one for 20000
  // gives 20480.
  const size_t Doubled = Capacity_ <= std::numeric_limits<size_t>::max() / 2 ? Capacity_ * 2 : Bytes;
  Remap(RoundToPages(std::max(Bytes, Doubled)));
}

int32_t TMappedMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || Position_ >= Size_) return 0;
  const auto N = static_cast<int32_t>(std::min<int64_t>(Count, Size_ - Position_));
  std::memcpy(Buffer, Data_ + Position_, static_cast<size_t>(N));
  Position_ += N;
  return N;
}

int32_t TMappedMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // Seek can put the position far past the end, so this keeps the sum below from overflowing;
  // nothing is written then.
  if (Position_ > std::numeric_limits<int64_t>::max() - Count) return 0;
  const int64_t End = Position_ + Count;
  // Any gap between the old end and the position reads as zero already.
  Reserve(static_cast<size_t>(End));
  std::memcpy(Data_ + Position_, Buffer, static_cast<size_t>(Count));
  Position_ = End;
  Size_ = std::max(Size_, End);
  return Count;
}

int64_t TMappedMemoryStream::Seek(int64_t Offset, int Origin) {
  const int64_t Target = SeekTarget(Offset, Origin, Position_, Size_);
  if (Target >= 0) Position_ = Target;
  return Target;
}

void TMappedMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  if (NewSize >= Size_) {
    Reserve(static_cast<size_t>(NewSize));
  } else {
    const size_t Kept = RoundToPages(static_cast<size_t>(NewSize));
    // Shrinking from 6000 to 5000 with 4096-byte pages keeps 8192 bytes but clears only 5000 to
    // 5999, as the rest is zero already.
    const size_t Dirty = std::min(static_cast<size_t>(Size_), Kept);
    Remap(Kept);
    // The rest of the last kept page goes back to zero, as room must be.
    if (Dirty > static_cast<size_t>(NewSize)) std::memset(Data_ + NewSize, 0, Dirty - static_cast<size_t>(NewSize));
  }
  Size_ = NewSize;
  if (Position_ > NewSize) Position_ = NewSize;
}

void TMappedMemoryStream::Trim() { Remap(RoundToPages(static_cast<size_t>(Size_))); }

void TMappedMemoryStream::Clear() {
  Remap(0);
  Size_ = 0;
  Position_ = 0;
}

// The global allocation functions of this test program, every form of them,
// over malloc and free (which the sanitizers intercept, so this also holds
// under ASan and TSan), counting on a watched thread.
#include "CountingNew.h"

#include <cstdlib>
#include <new>

namespace alloctest {
namespace {

// Null outside a watch, which turns counting off. Being per thread, it needs no lock, and other
// threads see their own null.
thread_local TAllocationTally* t_Tally = nullptr;

// Counts requests, not successes: it runs before the memory is sought, so a retry in Allocate
// counts again. From the fifth on, only News grows, as Sizes holds four.
void CountNew(size_t Size) noexcept {
  TAllocationTally* T = t_Tally;
  if (T == nullptr) return;
  if (T->News < TAllocationTally::kSizes) T->Sizes[T->News] = Size;
  ++T->News;
}

// Deleting null frees nothing and is left out, so that News and Deletes can balance.
void CountDelete(void* P) noexcept {
  if (P != nullptr && t_Tally != nullptr) ++t_Tally->Deletes;
}

// malloc already aligns for max_align_t; only a stricter request, such as 64, needs
// posix_memalign. The size is counted before 0 becomes 1, so the tally shows what was asked for.
void* TryAllocate(size_t Size, size_t Align) noexcept {
  CountNew(Size);
  if (Size == 0) Size = 1;  // every allocation is a distinct address
  if (Align <= alignof(std::max_align_t)) return std::malloc(Size);
  void* P = nullptr;
  return ::posix_memalign(&P, Align, Size) == 0 ? P : nullptr;
}

// The throwing forms retry for as long as a new handler is installed. The handler must free
// memory, throw, or replace or remove itself, or the loop goes on.
void* Allocate(size_t Size, size_t Align) {
  for (;;) {
    if (void* P = TryAllocate(Size, Align)) return P;
    std::new_handler Handler = std::get_new_handler();
    if (Handler == nullptr) throw std::bad_alloc();
    Handler();
  }
}

// Serves both sources, as free also takes memory from posix_memalign.
void Free(void* P) noexcept {
  CountDelete(P);
  std::free(P);
}

}  // namespace

TAllocationWatch::TAllocationWatch(TAllocationTally& Into) { t_Tally = &Into; }
// Sets null rather than the previous tally, so the end of an inner watch would also stop the outer
// one.
TAllocationWatch::~TAllocationWatch() { t_Tally = nullptr; }

}  // namespace alloctest

using alloctest::Allocate;
using alloctest::Free;
using alloctest::TryAllocate;

constexpr size_t kPlain = alignof(std::max_align_t);
void* operator new(size_t Size) { return Allocate(Size, kPlain); }
void* operator new[](size_t Size) { return Allocate(Size, kPlain); }
// The nothrow forms try once and return null on failure, without running the new handler.
void* operator new(size_t Size, const std::nothrow_t&) noexcept { return TryAllocate(Size, kPlain); }
void* operator new[](size_t Size, const std::nothrow_t&) noexcept { return TryAllocate(Size, kPlain); }
void* operator new(size_t Size, std::align_val_t Align) { return Allocate(Size, static_cast<size_t>(Align)); }
void* operator new[](size_t Size, std::align_val_t Align) { return Allocate(Size, static_cast<size_t>(Align)); }
void* operator new(size_t Size, std::align_val_t Align, const std::nothrow_t&) noexcept {
  return TryAllocate(Size, static_cast<size_t>(Align));
}
void* operator new[](size_t Size, std::align_val_t Align, const std::nothrow_t&) noexcept {
  return TryAllocate(Size, static_cast<size_t>(Align));
}

void operator delete(void* P) noexcept { Free(P); }
void operator delete[](void* P) noexcept { Free(P); }
void operator delete(void* P, const std::nothrow_t&) noexcept { Free(P); }
void operator delete[](void* P, const std::nothrow_t&) noexcept { Free(P); }
// The size and alignment passed to these forms are not needed: free finds the block from its
// address alone.
void operator delete(void* P, size_t) noexcept { Free(P); }
void operator delete[](void* P, size_t) noexcept { Free(P); }
void operator delete(void* P, std::align_val_t) noexcept { Free(P); }
void operator delete[](void* P, std::align_val_t) noexcept { Free(P); }
void operator delete(void* P, size_t, std::align_val_t) noexcept { Free(P); }
void operator delete[](void* P, size_t, std::align_val_t) noexcept { Free(P); }
void operator delete(void* P, std::align_val_t, const std::nothrow_t&) noexcept { Free(P); }
void operator delete[](void* P, std::align_val_t, const std::nothrow_t&) noexcept { Free(P); }

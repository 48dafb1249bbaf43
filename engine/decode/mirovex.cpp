#include "decode/mirovex.h"

#include <cstdlib>

// The engine allocates with the C heap; a zero-byte request still yields a
// distinct block so that the library can tell it from a failure.
extern "C" {

void* MX_CALL MirovexAlloc(size_t Size) { return std::malloc(Size ? Size : 1); }

void* MX_CALL MirovexRealloc(void* Block, size_t Size) {
  if (Block == nullptr) return MirovexAlloc(Size);
  return std::realloc(Block, Size ? Size : 1);
}

void MX_CALL MirovexFree(void* Block) {
  if (Block != nullptr) std::free(Block);
}

}  // extern "C"

void MirovexInstallAllocator() { mx_mem_mgr(&MirovexAlloc, &MirovexRealloc, &MirovexFree); }

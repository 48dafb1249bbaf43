#pragma once
// Binding of the mirovex media-decoding library (libmirovex.so). The library
// is linked at load time: a program that uses the engine needs it to start.
// Its records and buffers are allocated through the engine's allocator,
// which start-up installs before any other library call.
#include <cstddef>

#include "mirovex/mirovex.h"

extern "C" {
// The engine's allocator as the library sees it. A null block is allocated
// fresh by MirovexRealloc and ignored by MirovexFree; none of them throws.
void* MX_CALL MirovexAlloc(size_t Size);
void* MX_CALL MirovexRealloc(void* Block, size_t Size);
void MX_CALL MirovexFree(void* Block);
}

// Hands the three procedures above to mx_mem_mgr. Run once at start-up by
// unit QvMirovex, before its decoder is registered.
void MirovexInstallAllocator();

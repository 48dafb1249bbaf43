#pragma once
// The binaural stage's convolution kernels: a signal per ear (a voice's
// mono signal for both, or the sum of every voice's ear) through its pair
// of filters, crossfading from the filters of its last pass to
// this pass's. Private to the renderer (not installed). The portable kernel
// lives in Qv3DBinauralKernels.cpp, the vector one in a file of its own
// compiled for its instruction set; both give the same bits (every sum is a
// chain of fused multiply-adds from 0, the taps in one order: those of each
// residue modulo 8 in turn, ascending within it, so that a vector kernel can
// hold a residue's taps in registers and load the signal once for them).
//
// Audio thread: no allocation, no waiting.
#include <cstdint>

namespace qvkernel {

// One chunk of one voice.
struct TBinauralBlock {
  const float* X[2] = {};     // per ear, frame 0 of the chunk; its history lies before it, 8 values of room after it
  const float* H[2][2] = {};  // [0: last pass's, 1: this pass's][ear]: Taps coefficients each
  int32_t D[2][2] = {};       // their whole-sample delays
  int32_t Taps = 0;
  int32_t FadeFrames = 0;  // the crossfade's length from the pass's first frame; 0: this pass's filters alone
  int32_t First = 0;       // the chunk's first frame within the pass
  int32_t Frames = 0;
  float* Out[2] = {};  // the left and right rows the voice adds onto
};

// Frames From .. To - 1 of the chunk.
using TBinauralKernel = void (*)(const TBinauralBlock& B, int32_t From, int32_t To);

struct TBinauralKernelSet {
  TBinauralKernel Kernel = nullptr;
  const char* Name = "portable";
};

void BinauralPlain(const TBinauralBlock& B, int32_t From, int32_t To) noexcept;
// The vector kernel (AVX2 with FMA, eight frames wide), or none where the
// build has no such instruction set. Call it only when the processor has it.
TBinauralKernel Avx2Binaural() noexcept;
// MaxWidth 0: the portable kernel; 8 or more: the vector one where the
// processor has it.
TBinauralKernelSet ChooseBinauralKernel(int MaxWidth);

}  // namespace qvkernel

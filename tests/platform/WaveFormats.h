/*
 * Builds wave format records for tests from a channel count, sample size and rate. Extensible()
 * starts from Pcm(), so block alignment and byte rate are derived in one place and agree until a
 * test spoils a field on purpose.
 */
#pragma once
// Stream formats the stand-ins' format tests build: plain PCM (or another
// tag) and the extensible record with a sub-format.
#include "platform/MMReg.h"

inline qvwin::WAVEFORMATEXTENSIBLE Pcm(qvwin::WORD Channels, qvwin::WORD Bits, qvwin::DWORD Rate = 44100,
                                       qvwin::WORD Tag = qvwin::WAVE_FORMAT_PCM) {
  qvwin::WAVEFORMATEXTENSIBLE W{};
  W.Format.wFormatTag = Tag;
  W.Format.nChannels = Channels;
  W.Format.nSamplesPerSec = Rate;
  W.Format.wBitsPerSample = Bits;
  W.Format.nBlockAlign = static_cast<qvwin::WORD>(Channels * Bits / 8);
  W.Format.nAvgBytesPerSec = Rate * W.Format.nBlockAlign;
  return W;
}

inline qvwin::WAVEFORMATEXTENSIBLE Extensible(qvwin::WORD Channels, qvwin::WORD Bits, const qvwin::GUID& Sub,
                                              qvwin::DWORD Rate = 44100) {
  qvwin::WAVEFORMATEXTENSIBLE W = Pcm(Channels, Bits, Rate, qvwin::WAVE_FORMAT_EXTENSIBLE);
  W.Format.cbSize = 22;
  W.Samples.wValidBitsPerSample = Bits;
  // One bit per channel from the lowest up: 6 channels give 0x3F.
  W.dwChannelMask = (1u << Channels) - 1;
  W.SubFormat = Sub;
  return W;
}

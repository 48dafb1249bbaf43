#pragma once
// Reader of uncompressed PCM in a RIFF WAVE source. It does not walk the
// chunk list: it looks for the tags "RIFF", "WAVE", "fmt " and "data" in
// that order, each within 16 stray bytes of where the previous part ended,
// which covers the canonical 44-byte layout and small deviations from it.
// Files with longer chunks before the data are left to other decoders.
#include <cstdint>

#include "decode/QvProtocolClasses.h"
#include "foundation/QvTypes.h"

#pragma pack(push, 1)
// The 20 bytes after "fmt ", read in one piece.
struct TQvWAVFormatHeader {
  uint32_t ChunkSize;  // read, not used: the chunk is not skipped by it
  uint16_t FormatTag;  // 1 = PCM; anything else is refused
  uint16_t Channels;
  uint32_t SamplesPerSec;
  uint32_t AvgBytesPerSec;  // read, not used
  uint16_t BlockAlign;      // read, not used
  uint16_t BitsPerSample;
};
#pragma pack(pop)
static_assert(sizeof(TQvWAVFormatHeader) == 20);

class TQvWAVFile {
public:
  // Parses the header from P's current position; on success P stands at
  // the first byte of the sample data. Refuses a missing tag, a format tag
  // other than 1 and a sample rate of 0 (its time arithmetic would divide
  // by zero). Channel count and bit depth are not checked here.
  bool Open(TQvProtocol* P);
  void Clear();
  // Reads up to Frames frames of sample data, never past DataSize; Timecode
  // gets the time of the first byte delivered (ms, rounded to nearest even).
  // Returns the bytes read; 0 at the end or when not valid (Timecode is then
  // left alone). A last read may end inside a frame.
  int32_t Read(void* Buffer, int32_t Frames, int32_t& Timecode);
  // Moves to the frame boundary at or before Time (ms), clamped to the data.
  // False when the source cannot seek.
  bool Seek(uint32_t Time);
  // DataSize in ms; -1 when the format has no byte rate.
  int32_t GetLength() const;
  // True when Tag (four letters as a little-endian number) starts within
  // Limit - 4 bytes of the current position; the source then stands right
  // after it. The bytes skipped are lost.
  bool FindTag(uint32_t Tag, int32_t Limit);

  TQvAudioParametersEx Format;    // Reserved stays 0
  TQvProtocol* Source = nullptr;  // not owned
  bool Valid = false;
  TQvWAVFormatHeader Header{};
  uint32_t RiffSize = 0;  // as read, not validated
  // Unsigned, as the file format defines it: sizes of 2 GiB and more are
  // sample data, not negative counts.
  uint32_t DataSize = 0;
  uint32_t Position = 0;   // bytes of sample data consumed
  uint32_t ByteRate = 0;   // BytesPerSecond(Format); the header's average is ignored
  int32_t FrameBytes = 0;  // FrameSize(Format); the header's block align is ignored

private:
  // Reads Count bytes unless the source ends first; returns the bytes read.
  int32_t ReadFully(void* Buffer, int32_t Count);
};

#pragma once
// Byte sources for decoders. A protocol reads and (maybe) seeks; decoders
// see their source only through one.
#include <cstdint>
#include <string>

#include "foundation/CrPersistent.h"

class TStream;

class TQvProtocol : public TCrPersistent {
public:
  CR_CLASS(TQvProtocol, TCrPersistent)

  // Copies up to Count bytes into Buffer; returns the bytes read, 0 at the end.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Whether Seek works on this source.
  virtual bool Seekable() const = 0;
  // Moves the read position; Origin 0 from the start, 1 from the current
  // position, 2 from the end (the C library's numbering, which the media
  // library's callbacks rely on). Returns the new absolute position.
  virtual int64_t Seek(int64_t Offset, int Origin) = 0;
};

// A protocol over a platform stream, which it reads but does not own.
// Exceptions of the stream pass through Read and Seek.
class TQvStreamProtocol : public TQvProtocol {
public:
  CR_CLASS(TQvStreamProtocol, TQvProtocol)

  // Whether the stream can seek is asked of its class once, here.
  explicit TQvStreamProtocol(TStream* S);

  int32_t Read(void* Buffer, int32_t Count) override;
  bool Seekable() const override { return CanSeek; }
  // -1 without touching the stream when it cannot seek.
  int64_t Seek(int64_t Offset, int Origin) override;

  TStream* Stream;  // not owned
  bool CanSeek;
  // The file name when a custom audio object opened a file, else empty.
  // Decoders do not read it.
  std::string SourceName;
};

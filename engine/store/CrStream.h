#pragma once
// A read-only window onto another stream: position 0 is the window's first
// byte and the size is the window's length. The store hands out a stream
// node's bytes through it while they still lie unread in the store file.
#include <cstdint>

#include "platform/Classes.h"
#include "platform/Exceptions.h"

// Raised on any write through a read-only stream.
class ECrStreamIO : public Exception {
public:
  using Exception::Exception;
};

class TCrSandboxedStreamAdapter : public TStream {
public:
  // Does not move Source; Source must outlive the adapter.
  TCrSandboxedStreamAdapter(TStream& Source, int64_t WindowOffset, int64_t WindowSize);

  // Reads at Source's position, never past the window's end.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Always raises ECrStreamIO; nothing is written and nothing moves.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Moves Source within the window only (0 ... WindowSize); returns the
  // window position. Unknown origins move nothing.
  int64_t Seek(int64_t Offset, int Origin) override;
  bool CanSeek() const override { return Source_.CanSeek(); }

  TStream& Source() const { return Source_; }
  int64_t WindowOffset() const { return WindowOffset_; }
  int64_t WindowSize() const { return WindowSize_; }

private:
  // The adapter keeps no position of its own: it is always Source's
  // position minus WindowOffset, so whatever moves Source moves the window.
  int64_t WindowPosition() const { return Source_.Position() - WindowOffset_; }

  TStream& Source_;
  int64_t WindowOffset_;
  int64_t WindowSize_;
};

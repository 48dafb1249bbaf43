#pragma once
// A memory stream for large buffers, over anonymous mapped memory: it grows
// by remapping (nothing is copied), fresh bytes are zero without being
// written, blocks of 2 MB and more ask for transparent huge pages, and
// shrinking returns the spare pages to the system.
#include <cstddef>
#include <cstdint>

#include "platform/Classes.h"

class TMappedMemoryStream : public TStream {
public:
  TMappedMemoryStream() = default;
  ~TMappedMemoryStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  // Grows the block as needed, geometrically. Raises std::bad_alloc when the
  // system refuses the memory.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  int64_t Size() override { return Size_; }
  // Growing adds zero bytes (room is added geometrically, so growing in
  // small steps stays cheap); shrinking releases the pages past the new end.
  // The position is kept, clipped to the new size. Raises EStreamError for
  // a negative size and std::bad_alloc when the system refuses the memory.
  void SetSize(int64_t NewSize) override;

  // The bytes, none while the stream is empty.
  void* Memory() { return Size_ > 0 ? Data_ : nullptr; }
  const void* Memory() const { return Size_ > 0 ? Data_ : nullptr; }
  // Releases the room beyond Size that growing added.
  void Trim();
  void Clear();
  // Bytes of memory held (whole pages).
  size_t Capacity() const { return Capacity_; }

private:
  void Reserve(size_t Bytes);
  void Remap(size_t Bytes);

  uint8_t* Data_ = nullptr;
  size_t Capacity_ = 0;  // mapped bytes, a multiple of the page size; every byte past Size_ is zero
  int64_t Size_ = 0;
  int64_t Position_ = 0;
};

#pragma once
// Byte streams: the abstract stream, file streams over POSIX descriptors and
// a growable memory stream.
#include <cstdint>
#include <string>
#include <vector>

// Seek origins.
enum : int { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

// Where a seek lands in a stream that keeps its own position (the memory
// streams): Offset from the start, from Position or from Size, by Origin.
// -1 for an unknown origin or a place before the start or past what int64
// holds; the stream then stays where it is.
int64_t SeekTarget(int64_t Offset, int Origin, int64_t Position, int64_t Size);

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to Count bytes; returns how many were read (0 at the end).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Writes up to Count bytes; returns how many were written.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Moves the position; returns the new position, or -1 when the stream
  // cannot seek there.
  virtual int64_t Seek(int64_t Offset, int Origin) = 0;

  // Whether Seek works on this stream. A property of the stream's class,
  // decided without trying.
  virtual bool CanSeek() const { return true; }

  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soFromBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // Whole-or-nothing transfers; they raise EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Copies Count bytes from Source's position; Count 0 copies all of Source
  // from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream over an open POSIX file descriptor, which it does not own.
class THandleStream : public TStream {
public:
  explicit THandleStream(int Handle) : FileHandle(Handle) {}
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  void SetSize(int64_t NewSize) override;
  int Handle() const { return FileHandle; }

protected:
  int FileHandle;
};

// Open modes: an access mode combined with a share mode, or fmCreate.
enum : uint16_t {
  fmCreate = 0xFF00,
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  // With a read or write mode (not fmCreate): a regular file only. The name
  // is looked at before it is opened, and opened without waiting (a FIFO
  // with no writer would block open() for ever) and looked at again; a
  // FIFO, socket or device raises ENotAFileError.
  fmRegularFile = 0x0100,
};

// A file opened by name; raises EFOpenError / EFCreateError when it cannot.
// Share modes are advisory locks (flock): exclusive and deny-read take an
// exclusive lock, deny-write a shared one, so two writers or a writer and a
// deny-write reader exclude each other.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;
  const std::string& FileName() const { return FileName_; }

private:
  std::string FileName_;
};

// A stream over a growable block of memory that it owns.
class TMemoryStream : public TStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  int64_t Size() override { return static_cast<int64_t>(Data_.size()); }
  void SetSize(int64_t NewSize) override;

  void* Memory() { return Data_.data(); }
  const void* Memory() const { return Data_.data(); }
  void Clear();
  void LoadFromStream(TStream& Source);
  void LoadFromFile(const std::string& FileName);
  void SaveToStream(TStream& Target);
  void SaveToFile(const std::string& FileName);

private:
  std::vector<uint8_t> Data_;
  int64_t Position_ = 0;
};

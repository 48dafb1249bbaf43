#include "platform/Classes.h"

#include "platform/Exceptions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

int64_t SeekTarget(int64_t Offset, int Origin, int64_t Position, int64_t Size) {
  int64_t Base = 0;
  if (Origin == soFromCurrent)
    Base = Position;
  else if (Origin == soFromEnd)
    Base = Size;
  else if (Origin != soFromBeginning)
    return -1;
  if ((Offset > 0 && Base > std::numeric_limits<int64_t>::max() - Offset) || Base + Offset < 0) return -1;
  return Base + Offset;
}

int64_t TStream::Size() {
  const int64_t pos = Seek(0, soFromCurrent);
  if (pos < 0) return -1;
  const int64_t end = Seek(0, soFromEnd);
  Seek(pos, soFromBeginning);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    const int32_t n = Read(p, Count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    Count -= n;
  }
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (Count > 0) {
    const int32_t n = Write(p, Count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    Count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  const int64_t total = Count;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(Count, 1 << 20)));
  while (Count > 0) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(buf.size())));
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    Count -= n;
  }
  return total;
}

int32_t THandleStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(FileHandle, Buffer, static_cast<size_t>(Count));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int32_t THandleStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::write(FileHandle, Buffer, static_cast<size_t>(Count));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return 0;
  }
}

int64_t THandleStream::Seek(int64_t Offset, int Origin) {
  int whence = SEEK_SET;
  if (Origin == soFromCurrent)
    whence = SEEK_CUR;
  else if (Origin == soFromEnd)
    whence = SEEK_END;
  else if (Origin != soFromBeginning)
    return -1;
  return static_cast<int64_t>(::lseek(FileHandle, static_cast<off_t>(Offset), whence));
}

void THandleStream::SetSize(int64_t NewSize) {
  if (NewSize < 0 || ::ftruncate(FileHandle, static_cast<off_t>(NewSize)) != 0)
    throw EStreamError(std::string("Cannot change the file size: ") + std::strerror(errno));
  if (Position() > NewSize) SetPosition(NewSize);
}

namespace {
std::string OpenErrorText(const char* what, const std::string& name, int err) {
  return std::string(what) + " \"" + name + "\". " + std::strerror(err);
}

std::string NotAFileText(const std::string& name, mode_t mode) {
  const char* what = S_ISFIFO(mode)                   ? "a FIFO (named pipe)"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "something else";
  return "Cannot open file \"" + name + "\": it is " + what + ", not a regular file";
}
}  // namespace

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : THandleStream(-1), FileName_(FileName) {
  int flags = O_CLOEXEC;
  const bool create = (Mode & 0xFF00) == fmCreate;
  if (create) {
    // Truncated only once the lock is held, so that creating a file another
    // stream still holds fails without destroying its contents.
    flags |= O_RDWR | O_CREAT;
  } else {
    switch (Mode & 0x3) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  const bool regular = !create && (Mode & fmRegularFile) != 0;
  if (regular) {
    struct stat named {};
    if (::stat(FileName.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode))
      throw ENotAFileError(NotAFileText(FileName, named.st_mode));
    flags |= O_NONBLOCK;
  }
  FileHandle = ::open(FileName.c_str(), flags, 0666);
  if (FileHandle < 0) {
    const int err = errno;
    if (create) throw EFCreateError(OpenErrorText("Cannot create file", FileName, err));
    throw EFOpenError(OpenErrorText("Cannot open file", FileName, err));
  }
  struct stat st {};
  if (::fstat(FileHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(FileHandle);
    FileHandle = -1;
    throw EFOpenError(OpenErrorText("Cannot open file", FileName, EISDIR));
  }
  if (regular) {
    // Swapped for something else between the two looks: refused all the same.
    if (!S_ISREG(st.st_mode)) {
      ::close(FileHandle);
      FileHandle = -1;
      throw ENotAFileError(NotAFileText(FileName, st.st_mode));
    }
    // Reads of a regular file wait as usual.
    const int fl = ::fcntl(FileHandle, F_GETFL);
    if (fl >= 0) ::fcntl(FileHandle, F_SETFL, fl & ~O_NONBLOCK);
  }
  int lock = 0;
  switch (create ? fmShareExclusive : (Mode & 0xF0)) {
    case fmShareExclusive:
    case fmShareDenyRead: lock = LOCK_EX; break;
    case fmShareDenyWrite: lock = LOCK_SH; break;
    default: break;
  }
  if (lock != 0 && ::flock(FileHandle, lock | LOCK_NB) != 0) {
    const int err = errno;
    ::close(FileHandle);
    FileHandle = -1;
    if (create) throw EFCreateError(OpenErrorText("Cannot create file", FileName, err));
    throw EFOpenError(OpenErrorText("Cannot open file", FileName, err));
  }
  if (create && ::ftruncate(FileHandle, 0) != 0) {
    const int err = errno;
    ::close(FileHandle);
    FileHandle = -1;
    throw EFCreateError(OpenErrorText("Cannot create file", FileName, err));
  }
}

TFileStream::~TFileStream() {
  if (FileHandle >= 0) ::close(FileHandle);
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || Position_ >= Size()) return 0;
  const auto n = static_cast<int32_t>(std::min<int64_t>(Count, Size() - Position_));
  std::memcpy(Buffer, Data_.data() + Position_, static_cast<size_t>(n));
  Position_ += n;
  return n;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const int64_t end = Position_ + Count;
  if (end > Size()) {
    if (Data_.capacity() < static_cast<size_t>(end))
      Data_.reserve(std::max<size_t>(static_cast<size_t>(end), Data_.capacity() * 2));
    Data_.resize(static_cast<size_t>(end));
  }
  std::memcpy(Data_.data() + Position_, Buffer, static_cast<size_t>(Count));
  Position_ = end;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, int Origin) {
  const int64_t Target = SeekTarget(Offset, Origin, Position_, Size());
  if (Target >= 0) Position_ = Target;
  return Target;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  Data_.resize(static_cast<size_t>(NewSize));
  if (Position_ > NewSize) Position_ = NewSize;
}

void TMemoryStream::Clear() {
  Data_.clear();
  Data_.shrink_to_fit();
  Position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  const int64_t n = Source.Size();
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) throw EReadError("Stream read error");
  SetSize(n);
  if (n > 0) Source.ReadBuffer(Data_.data(), static_cast<int32_t>(n));
  Position_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

void TMemoryStream::SaveToStream(TStream& Target) {
  if (!Data_.empty()) Target.WriteBuffer(Data_.data(), static_cast<int32_t>(Data_.size()));
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

#include "platform/SafeFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Exceptions.h"

namespace {

std::string ErrorText(const char* What, const std::string& Name, int Err) {
  return std::string(What) + " \"" + Name + "\". " + std::strerror(Err);
}

std::string FolderOf(const std::string& FileName) {
  const std::size_t Slash = FileName.rfind('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return FileName.substr(0, Slash);
}

std::atomic<uint32_t> TempCounter{0};

}  // namespace

TSafeFileStream::TSafeFileStream(const std::string& FileName) : THandleStream(-1), FileName_(FileName) {
  // O_EXCL with a name no other writer uses: the kernel applies the umask,
  // as it does for a file created in place.
  int Err = EEXIST;
  for (int Attempt = 0; Attempt < 100 && FileHandle < 0 && Err == EEXIST; ++Attempt) {
    char Suffix[48];
    std::snprintf(Suffix, sizeof Suffix, ".%ld.%u.tmp", static_cast<long>(::getpid()),
                  TempCounter.fetch_add(1, std::memory_order_relaxed));
    TempName_ = FileName + Suffix;
    FileHandle = ::open(TempName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (FileHandle < 0) Err = errno;
  }
  if (FileHandle < 0) throw EFCreateError(ErrorText("Cannot create file", FileName, Err));
  // A file that is replaced keeps its permissions, as it would when
  // overwritten in place.
  struct stat Old {};
  if (::stat(FileName.c_str(), &Old) == 0 && S_ISREG(Old.st_mode)) (void)::fchmod(FileHandle, Old.st_mode & 07777);
}

TSafeFileStream::~TSafeFileStream() {
  if (!Committed_) Discard();
}

void TSafeFileStream::Commit() {
  if (Committed_ || FileHandle < 0) return;
  if (::fsync(FileHandle) != 0) {
    const int Err = errno;
    throw EWriteError(ErrorText("Cannot write file", FileName_, Err));
  }
  if (::close(FileHandle) != 0) {
    const int Err = errno;
    FileHandle = -1;
    throw EWriteError(ErrorText("Cannot write file", FileName_, Err));
  }
  FileHandle = -1;
  if (::rename(TempName_.c_str(), FileName_.c_str()) != 0) {
    const int Err = errno;
    throw EFCreateError(ErrorText("Cannot create file", FileName_, Err));
  }
  Committed_ = true;
  // The rename itself reaches the disk with the folder's entry.
  const int Folder = ::open(FolderOf(FileName_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Folder >= 0) {
    (void)::fsync(Folder);
    ::close(Folder);
  }
}

void TSafeFileStream::Discard() noexcept {
  if (FileHandle >= 0) {
    ::close(FileHandle);
    FileHandle = -1;
  }
  if (!TempName_.empty()) ::unlink(TempName_.c_str());
}

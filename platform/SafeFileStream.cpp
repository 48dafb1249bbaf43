#include "platform/SafeFileStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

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

std::string FullPath(const std::string& FileName) {
  std::error_code Ignored;
  const std::filesystem::path Full = std::filesystem::absolute(FileName, Ignored);
  return Full.empty() ? FileName : Full.lexically_normal().string();
}

// Whether Tail is "<pid>.<n>.tmp" with both numbers plain decimal digits,
// as the constructor names its files; gives the pid.
bool TemporarySuffix(const char* Tail, long& Pid) {
  auto Digits = [](const char*& P) {
    const char* Start = P;
    while (*P >= '0' && *P <= '9') ++P;
    return P != Start && P - Start <= 19;
  };
  const char* P = Tail;
  const char* PidStart = P;
  if (!Digits(P) || *P != '.') return false;
  const std::string PidText(PidStart, static_cast<std::size_t>(P - PidStart));
  ++P;
  if (!Digits(P) || std::strcmp(P, ".tmp") != 0) return false;
  errno = 0;
  char* End = nullptr;
  Pid = std::strtol(PidText.c_str(), &End, 10);
  return errno == 0 && Pid > 0 && Pid <= 0x7fffffffL && *End == '\0';
}

std::atomic<uint32_t> TempCounter{0};

}  // namespace

TSafeFileStream::TSafeFileStream(const std::string& FileName)
    : THandleStream(-1), FileName_(FileName), ShownName_(FullPath(FileName)) {
  RemoveStaleTemporaries();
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
  if (FileHandle < 0) throw EFCreateError(ErrorText("Cannot create file", ShownName_, Err));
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
    throw EWriteError(ErrorText("Cannot write file", ShownName_, Err));
  }
  if (::close(FileHandle) != 0) {
    const int Err = errno;
    FileHandle = -1;
    throw EWriteError(ErrorText("Cannot write file", ShownName_, Err));
  }
  FileHandle = -1;
  if (::rename(TempName_.c_str(), FileName_.c_str()) != 0) {
    const int Err = errno;
    throw EFCreateError(ErrorText("Cannot create file", ShownName_, Err));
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

int32_t TSafeFileStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t N = ::write(FileHandle, Buffer, static_cast<std::size_t>(Count));
    if (N > 0) return static_cast<int32_t>(N);
    if (N < 0 && errno == EINTR) continue;
    // A regular file that takes nothing has no room left.
    const int Err = N < 0 ? errno : ENOSPC;
    throw EWriteError(ErrorText("Cannot write file", ShownName_, Err));
  }
}

void TSafeFileStream::RemoveStaleTemporaries() const noexcept {
  // Only names of exactly the form this class makes for this target, only
  // regular files, and only when their process is gone: a save under way
  // in another process, or in this one, keeps its file.
  const std::size_t Slash = FileName_.rfind('/');
  const std::string Base = Slash == std::string::npos ? FileName_ : FileName_.substr(Slash + 1);
  if (Base.empty()) return;
  const std::string Folder = FolderOf(FileName_);
  const std::unique_ptr<DIR, int (*)(DIR*)> Dir(::opendir(Folder.c_str()), &::closedir);
  if (!Dir) return;
  const std::string Prefix = Base + ".";
  const long Own = static_cast<long>(::getpid());
  while (const dirent* Entry = ::readdir(Dir.get())) {
    if (std::strncmp(Entry->d_name, Prefix.c_str(), Prefix.size()) != 0) continue;
    long Pid = 0;
    if (!TemporarySuffix(Entry->d_name + Prefix.size(), Pid) || Pid == Own) continue;
    if (::kill(static_cast<pid_t>(Pid), 0) == 0 || errno != ESRCH) continue;
    const std::string Path = Folder + "/" + Entry->d_name;
    struct stat St {};
    if (::lstat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
    (void)::unlink(Path.c_str());
  }
}

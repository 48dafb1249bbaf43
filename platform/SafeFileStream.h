#pragma once
// A file that is written in full before it replaces its target: the bytes
// go to a new temporary file in the target's folder, and Commit moves that
// file over the target in one rename. Until then, and whenever writing or
// committing fails, the target stays exactly as it was. Every error names
// the target by its full path and gives the system's reason.
#include <cstdint>
#include <string>

#include "platform/Classes.h"

class TSafeFileStream : public THandleStream {
public:
  // Creates the temporary file beside FileName; raises EFCreateError when
  // it cannot. The new file gets the permission bits of the file it will
  // replace, or those a newly created file gets. Temporary files of the
  // same target that a save of a process now gone left behind are removed
  // first.
  explicit TSafeFileStream(const std::string& FileName);
  // Without a successful Commit the temporary file is removed.
  ~TSafeFileStream() override;

  // Flushes the temporary file to disk and renames it over the target.
  // Raises EWriteError when flushing fails and EFCreateError when the
  // rename does; the target is untouched then. Only the first call acts.
  void Commit();

  // Raises EWriteError with the target's path and the system's reason when
  // the file takes no more bytes (a full disk, say).
  int32_t Write(const void* Buffer, int32_t Count) override;

  const std::string& FileName() const { return FileName_; }
  const std::string& TempName() const { return TempName_; }

private:
  void Discard() noexcept;
  void RemoveStaleTemporaries() const noexcept;

  std::string FileName_;
  std::string ShownName_;  // FileName_ as a full path, for messages
  std::string TempName_;
  bool Committed_ = false;
};

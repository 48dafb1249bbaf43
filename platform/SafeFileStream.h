#pragma once
// A file that is written in full before it replaces its target: the bytes
// go to a new temporary file in the target's folder, and Commit moves that
// file over the target in one rename. Until then, and whenever writing or
// committing fails, the target stays exactly as it was.
#include <cstdint>
#include <string>

#include "platform/Classes.h"

class TSafeFileStream : public THandleStream {
public:
  // Creates the temporary file beside FileName; raises EFCreateError when
  // it cannot. The new file gets the permission bits of the file it will
  // replace, or those a newly created file gets.
  explicit TSafeFileStream(const std::string& FileName);
  // Without a successful Commit the temporary file is removed.
  ~TSafeFileStream() override;

  // Flushes the temporary file to disk and renames it over the target.
  // Raises EWriteError when flushing fails and EFCreateError when the
  // rename does; the target is untouched then. Only the first call acts.
  void Commit();

  const std::string& FileName() const { return FileName_; }
  const std::string& TempName() const { return TempName_; }

private:
  void Discard() noexcept;

  std::string FileName_;
  std::string TempName_;
  bool Committed_ = false;
};

#pragma once
// The re-entrant lock of audio objects and static sounds.
#include "platform/Threads.h"

// The lock and its two calls are declared in a namespace, so that the
// library defines no global Enter and Leave another library could also
// define, and are used under their plain names.
namespace crsync {

// A re-entrant mutual-exclusion lock: the holding thread may acquire it
// again and it is free after as many releases as acquisitions. An unnamed
// platform mutex, not initially owned; it satisfies Lockable.
class TCrLock : public TMutex {};

// Acquire / release a lock that may be absent; both do nothing for nullptr.
void Enter(TCrLock* Lock);
void Leave(TCrLock* Lock);

}  // namespace crsync

using crsync::Enter;
using crsync::Leave;
using crsync::TCrLock;

// Holds a possibly absent lock for the lifetime of the scope.
class TCrLockScope {
public:
  explicit TCrLockScope(TCrLock* Lock) : Lock_(Lock) { Enter(Lock_); }
  ~TCrLockScope() { Leave(Lock_); }
  TCrLockScope(const TCrLockScope&) = delete;
  TCrLockScope& operator=(const TCrLockScope&) = delete;

private:
  TCrLock* Lock_;
};

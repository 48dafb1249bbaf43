#pragma once
// The re-entrant lock of audio objects and static sounds.
#include "platform/Threads.h"

// A re-entrant mutual-exclusion lock: the holding thread may acquire it
// again and it is free after as many releases as acquisitions. An unnamed
// platform mutex, not initially owned; it satisfies Lockable.
class TCrLock : public TMutex {};

// Acquire / release a lock that may be absent; both do nothing for nullptr.
void Enter(TCrLock* Lock);
void Leave(TCrLock* Lock);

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

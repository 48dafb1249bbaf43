/*
 * Checks that a lock can be entered again by its holder, comes free after as many leaves as
 * enters, and may be null.
 */
#include "foundation/CrSyncObjs.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Whether another thread can take the lock right now.
bool FreeForOthers(TCrLock& Lock) {
  bool got = false;
  // The probe needs its own thread: the lock is reentrant, so the holder's TryEnter would succeed.
  std::thread other([&] {
    got = Lock.TryEnter();
    if (got) Lock.Leave();
  });
  other.join();
  return got;
}

TEST(CrLock, NullLockIsIgnored) {
  Enter(nullptr);
  Leave(nullptr);
  TCrLockScope scope(nullptr);
}

TEST(CrLock, ReentrantAndFreeAfterAsManyLeaves) {
  TCrLock lock;
  Enter(&lock);
  Enter(&lock);
  EXPECT_FALSE(FreeForOthers(lock));
  Leave(&lock);
  EXPECT_FALSE(FreeForOthers(lock)) << "still held once";
  Leave(&lock);
  EXPECT_TRUE(FreeForOthers(lock));
}

TEST(CrLock, ScopeReleasesOnEveryWayOut) {
  TCrLock lock;
  try {
    TCrLockScope outer(&lock);
    TCrLockScope inner(&lock);
    // Unwinding must run both scopes' destructors, one Leave for each Enter.
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(FreeForOthers(lock));
}

}  // namespace

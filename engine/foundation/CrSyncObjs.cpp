/*
 * Null-tolerant lock calls; each successful Enter needs its own Leave.
 */
#include "foundation/CrSyncObjs.h"

namespace crsync {

void Enter(TCrLock* Lock) {
  if (Lock != nullptr) Lock->Acquire();
}

void Leave(TCrLock* Lock) {
  if (Lock != nullptr) Lock->Release();
}

}  // namespace crsync

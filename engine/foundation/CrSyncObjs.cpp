#include "foundation/CrSyncObjs.h"

void Enter(TCrLock* Lock) {
  if (Lock != nullptr) Lock->Acquire();
}

void Leave(TCrLock* Lock) {
  if (Lock != nullptr) Lock->Release();
}

#include "CuebankUnits.h"

#include "decode/QvMirovex.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "drivers/QvWASAPI.h"
#include "foundation/CrMath.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "store/CrDataStore.h"

std::unique_ptr<TCrUnitSequence> StartCuebankUnits() {
  return std::make_unique<TCrUnitSequence>(std::initializer_list<const TCrUnit*>{
      &CrSysUtilsUnit,      // clock selection
      &CrPersistentUnit,    // class registry
      &QvWASAPIUnit,        // bridge library, and the driver when it is usable
      &QvSyncUtilsUnit,     // sync manager thread
      &QvDirectSoundUnit,   // DirectSound driver
      &QvWAVUnit,           // WAV decoder, probed first
      &QvMirovexUnit,       // media library allocator and its decoder
      &CrDataStoreUnit,     // store node classes and class codes
      &CrMathUnit,          // matrix fast path
      &Qv3DRingBufferUnit,  // spline fraction table
  });
}

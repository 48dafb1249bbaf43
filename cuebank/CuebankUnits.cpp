#include "CuebankUnits.h"

#include "CrDataStore.h"
#include "CrMath.h"
#include "CrPersistent.h"
#include "CrSysUtils.h"
#include "Qv3DRingBuffer.h"
#include "QvDirectSound.h"
#include "QvMirovex.h"
#include "QvSyncUtils.h"
#include "QvWAV.h"
// The WASAPI driver joins where the engine has it; the window works with
// whatever drivers are registered.
#if __has_include("QvWASAPI.h")
#include "QvWASAPI.h"
#define CUEBANK_HAS_WASAPI 1
#endif

std::unique_ptr<TCrUnitSequence> StartCuebankUnits() {
  return std::make_unique<TCrUnitSequence>(std::initializer_list<const TCrUnit*>{
      &CrSysUtilsUnit,    // clock selection
      &CrPersistentUnit,  // class registry
#ifdef CUEBANK_HAS_WASAPI
      &QvWASAPIUnit,  // bridge library, and the driver when it is usable
#endif
      &QvSyncUtilsUnit,     // sync manager thread
      &QvDirectSoundUnit,   // DirectSound driver
      &QvWAVUnit,           // WAV decoder, probed first
      &QvMirovexUnit,       // media library allocator and its decoder
      &CrDataStoreUnit,     // store node classes and class codes
      &CrMathUnit,          // matrix fast path
      &Qv3DRingBufferUnit,  // spline fraction table
  });
}

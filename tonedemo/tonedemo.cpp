// Entry of the tone program.
#include <iostream>

#include "QvApp.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"

int main() {
  try {
    TCrUnitSequence Units{&CrPersistentUnit, &CrSysUtilsUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit};
    QvApp = std::make_unique<TQvApp>();
    struct TFreeApp {
      ~TFreeApp() { QvApp.reset(); }
    } FreeApp;
    // Returning at all means that nothing was played.
    if (!QvApp->Run()) return 1;
  } catch (const std::exception& E) {
    std::cerr << E.what() << std::endl;
    return 1;
  }
  return 0;
}

// Entry of the tone program.
#include <cstring>
#include <iostream>

#include "QvApp.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"

namespace {

const char Usage[] =
    "Usage: tonedemo [--help] [--version]\n"
    "Plays a 440 Hz sine, mono, 44100 Hz, on the default output device until it\n"
    "is ended (Ctrl+C).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 1 when nothing can be played (no output device, or its stream\n"
    "does not open), with a line that says why; 2 for a wrong argument.\n"
    "See tonedemo(1).\n";

// Answers --help and --version before any audio is touched; -1 when the
// tone is to be played, else the exit status.
int Options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << Usage;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "tonedemo (Quenvo) " << QUENVO_VERSION << "\n";
      return 0;
    }
    std::cerr << "tonedemo: unknown argument '" << argv[i] << "'\nTry 'tonedemo --help'.\n";
    return 2;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int Status = Options(argc, argv); Status >= 0) return Status;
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

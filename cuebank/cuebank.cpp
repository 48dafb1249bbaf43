// Entry of the sound list window.
#include <QApplication>

#include <cstring>
#include <exception>
#include <iostream>

#include "CuebankUnits.h"
#include "Main.h"

namespace {

const char Usage[] =
    "Usage: cuebank [--help] [--version] [Qt options]\n"
    "A window that loads sound files, plays them as emitters around the listener\n"
    "and keeps the whole list, samples included, in list.qcb in the current\n"
    "directory.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Other arguments go to Qt (for example -platform offscreen).\n"
    "See cuebank(1).\n";

// Answers --help and --version before a window or the audio is made; -1
// when the window is to be shown, else the exit status.
int Options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << Usage;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << "cuebank (Quenvo) " << QUENVO_VERSION << "\n";
      return 0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int Status = Options(argc, argv); Status >= 0) return Status;
  try {
    // The engine's plug-ins register before the window is made; they shut
    // down after it is gone.
    const auto Units = StartCuebankUnits();
    QApplication Application(argc, argv);
    QApplication::setApplicationDisplayName("Quenvo Cuebank Demo");
    int Result;
    {
      TForm1 Form1;
      Form1.show();
      Result = QApplication::exec();
    }
    return Result;
  } catch (const std::exception& E) {
    std::cerr << E.what() << std::endl;
    return 1;
  }
}

// Entry of the sound list window.
#include <QApplication>

#include <exception>
#include <iostream>

#include "CuebankUnits.h"
#include "Main.h"

int main(int argc, char** argv) {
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

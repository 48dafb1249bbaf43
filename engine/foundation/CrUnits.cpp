/*
 * Starts units in list order and records each for a reverse shutdown.
 */
#include "foundation/CrUnits.h"

TCrUnitSequence::TCrUnitSequence(std::initializer_list<const TCrUnit*> Units) {
  // Reserved first, so push_back cannot fail after a unit has started.
  Started_.reserve(Units.size());
  try {
    for (const TCrUnit* unit : Units) {
      if (unit->Startup != nullptr) unit->Startup();
      Started_.push_back(unit);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws.
    ShutdownAll();
    throw;
  }
}

TCrUnitSequence::~TCrUnitSequence() { ShutdownAll(); }

void TCrUnitSequence::ShutdownAll() noexcept {
  while (!Started_.empty()) {
    const TCrUnit* unit = Started_.back();
    Started_.pop_back();
    if (unit->Shutdown != nullptr) {
      try {
        unit->Shutdown();
      } catch (...) {
        // Shutdown goes on with the remaining units.
      }
    }
  }
}

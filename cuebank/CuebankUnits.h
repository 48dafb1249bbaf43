#pragma once
// The engine units cuebank starts before its window exists, in dependency
// order; they shut down in reverse when the returned sequence is freed.
#include <memory>

#include "foundation/CrUnits.h"

std::unique_ptr<TCrUnitSequence> StartCuebankUnits();

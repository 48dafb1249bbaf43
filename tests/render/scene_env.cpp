// Starts the units the scene needs, in program order, around every test.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/CrMath.h"
#include "foundation/CrSysUtils.h"
#include "foundation/CrUnits.h"
#include "foundation/QvSyncUtils.h"
#include "render/Qv3DRingBuffer.h"

namespace {
class SceneEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    Units = std::make_unique<TCrUnitSequence>(
        std::initializer_list<const TCrUnit*>{&CrSysUtilsUnit, &QvSyncUtilsUnit, &CrMathUnit, &Qv3DRingBufferUnit});
  }
  void TearDown() override { Units.reset(); }
  std::unique_ptr<TCrUnitSequence> Units;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it. The
// constant exists to make the registration run during static initialization, before the tests
// start.
const auto* const Registered = ::testing::AddGlobalTestEnvironment(new SceneEnvironment);
}  // namespace

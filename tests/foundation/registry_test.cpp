#include "drivers/QvDriverClasses.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrUnits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A small hierarchy in the shape of the engine's plug-ins.
class TFakeDriver : public TQvDriver {
public:
  CR_CLASS(TFakeDriver, TQvDriver)
  void EnumDevices(TQvEnumDevicesCallback) override {}
  std::unique_ptr<TQvStreamDriver> CreateStreamDriver(int32_t, TQvAudioParametersEx) override { return nullptr; }
};
class TFakeSubDriver : public TFakeDriver {
public:
  CR_CLASS(TFakeSubDriver, TFakeDriver)
};
class TFakeNode : public TCrPersistent {
public:
  CR_CLASS(TFakeNode, TCrPersistent)
};

std::unique_ptr<TQvDriver> CreateFake() { return std::make_unique<TFakeDriver>(); }
std::unique_ptr<TQvDriver> CreateFakeToo() { return std::make_unique<TFakeDriver>(); }
std::unique_ptr<TQvDriver> CreateSub() { return std::make_unique<TFakeSubDriver>(); }
void NodeCreator() {}

TEST(ClassPath, ListsAncestorsBelowTheRoot) {
  EXPECT_EQ(GetClassPath(&TFakeNode::ClassInfo), "TCrPersistent.TFakeNode");
  EXPECT_EQ(GetClassPath(&TFakeDriver::ClassInfo), "TCrPersistent.TQvDriver.TFakeDriver");
  EXPECT_EQ(GetClassPath(&TFakeSubDriver::ClassInfo), "TCrPersistent.TQvDriver.TFakeDriver.TFakeSubDriver");
  EXPECT_EQ(GetClassPath(&TQvStreamDriver::ClassInfo), "TCrPersistent.TQvAudioDriver.TQvStreamDriver");
  // The immediate parent is named even when it is the root; the root alone
  // has no parent to name.
  EXPECT_EQ(GetClassPath(&TCrPersistent::ClassInfo), std::string(CrRootClass.Name) + ".TCrPersistent");
  EXPECT_EQ(GetClassPath(&CrRootClass), CrRootClass.Name);
}

TEST(ClassPath, InstanceYieldsItsOwnClass) {
  TFakeSubDriver Sub;
  const TCrPersistent& AsBase = Sub;
  EXPECT_EQ(AsBase.ClassRef(), &TFakeSubDriver::ClassInfo);
  EXPECT_STREQ(AsBase.ClassRef()->Parent->Name, "TFakeDriver");
}

TEST(ClassPath, LongNamesAreCutTo255) {
  static const std::string Long(300, 'x');
  static const TCrClass LongClass{Long.c_str(), &TCrPersistent::ClassInfo};
  const std::string Path = GetClassPath(&LongClass);
  EXPECT_EQ(Path.size(), 255u);
  EXPECT_EQ(Path.rfind("TCrPersistent.", 0), 0u);

  TCrRegistrationServer R;
  R.RegisterClass(&LongClass, &NodeCreator);
  const TCrRegistrationEntry* E = R.FindEntry(Long);  // the lookup name is cut the same way
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->ClassName.size(), 255u);
  EXPECT_EQ(R.FindEntry(Long.substr(0, 255)), E);
}

TEST(ClassPath, MatchesWholePathOrOneComponent) {
  const std::string Wasapi = "TCrPersistent.TQvDriver.TQvWASAPIDriver";
  struct Case {
    std::string Path, Name;
    bool Match;
  };
  const Case Cases[] = {
      {Wasapi, "TQvDriver", true},
      {Wasapi, "TQvDrive", false},
      {Wasapi, "tqvdriver", false},
      {Wasapi, "TCrPersistent.TQvDriver", false},
      {Wasapi, Wasapi, true},
      {Wasapi, "TCrPersistent", true},
      {Wasapi, "TQvWASAPIDriver", true},
      {Wasapi, "TQvWASAPIDriverX", false},
      {Wasapi, "", false},
      {Wasapi, Wasapi + ".X", false},
      {"TCrPersistent.TCrStoreNode", "TCrStoreNode", true},
      {"TCrPersistent.TCrStoreNode", "Node", false},
      {"A..B", "", true},  // an empty component matches an empty name
      {"", "", true},
      {"Single", "Single", true},
  };
  for (const Case& C : Cases) EXPECT_EQ(ClassPathMatches(C.Path, C.Name), C.Match) << C.Path << " / " << C.Name;
}

std::vector<std::string> EnumNames(const TCrRegistrationServer& R, std::string_view Base) {
  std::vector<std::string> Names;
  R.EnumClassesWith(Base, [&](const TCrRegistrationEntry& E) { Names.push_back(E.ClassName); });
  return Names;
}

TEST(Registry, LookupFindsFirstRegistration) {
  TCrRegistrationServer R;
  EXPECT_EQ(R.GetCreator("TFakeDriver"), nullptr);
  R.RegisterClass(&TFakeDriver::ClassInfo, &CreateFake);
  R.RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);
  R.RegisterClass(&TFakeDriver::ClassInfo, &CreateFakeToo);
  EXPECT_EQ(R.Entries.Count, 3);
  EXPECT_EQ(CreatorAs<TQvDriverCreator>(R.GetCreator("TFakeDriver")), &CreateFake);
  EXPECT_EQ(R.GetCreator("TQvDriver"), nullptr);    // never registered itself
  EXPECT_EQ(R.GetCreator("tfakedriver"), nullptr);  // exact names only

  const TCrRegistrationEntry* E = R.FindEntry("TFakeNode");
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->ClassPath, "TCrPersistent.TFakeNode");
  EXPECT_EQ(E->Reserved, 0u);
  EXPECT_EQ(R.FindEntry("TCrPersistent.TFakeNode"), nullptr);
}

TEST(Registry, EnumeratesDescendantsInRegistrationOrder) {
  TCrRegistrationServer R;
  R.RegisterClass(&TFakeSubDriver::ClassInfo, &CreateSub);
  R.RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);
  R.RegisterClass(&TFakeDriver::ClassInfo, &CreateFake);

  EXPECT_EQ(EnumNames(R, "TQvDriver"), (std::vector<std::string>{"TFakeSubDriver", "TFakeDriver"}));
  EXPECT_EQ(EnumNames(R, "TCrPersistent"), (std::vector<std::string>{"TFakeSubDriver", "TFakeNode", "TFakeDriver"}));
  EXPECT_EQ(EnumNames(R, "TFakeDriver"), (std::vector<std::string>{"TFakeSubDriver", "TFakeDriver"}));
  EXPECT_TRUE(EnumNames(R, "TQvStreamDriver").empty());

  // Form 2 enumerates by the class's name; the callback can call the creator.
  struct Rated {
    std::vector<std::string> Seen;
  } U;
  R.EnumClasses(
      &TQvDriver::ClassInfo,
      [](void* P, const TCrRegistrationEntry& E) {
        auto Drv = CreatorAs<TQvDriverCreator>(E.Creator)();
        static_cast<Rated*>(P)->Seen.push_back(Drv->ClassRef()->Name);
      },
      &U);
  EXPECT_EQ(U.Seen, (std::vector<std::string>{"TFakeSubDriver", "TFakeDriver"}));
}

TEST(Registry, LookupInsideEnumerationKeepsTheWalk) {
  TCrRegistrationServer R;
  R.RegisterClass(&TFakeDriver::ClassInfo, &CreateFake);
  R.RegisterClass(&TFakeSubDriver::ClassInfo, &CreateSub);
  std::vector<std::string> Seen;
  R.EnumClassesWith("TQvDriver", [&](const TCrRegistrationEntry& E) {
    Seen.push_back(E.ClassName);
    EXPECT_NE(R.FindEntry("TFakeDriver"), nullptr);
  });
  EXPECT_EQ(Seen, (std::vector<std::string>{"TFakeDriver", "TFakeSubDriver"}));
}

int g_notified = 0;
void CountNotify() { ++g_notified; }

TEST(Registry, NotifiesListenersAfterEachRegistrationUnlessLocked) {
  TCrRegistrationServer R;
  g_notified = 0;
  R.RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);  // no listeners yet: nothing to call
  R.AddListener(&CountNotify);
  R.AddListener(&CountNotify);
  R.RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);
  EXPECT_EQ(g_notified, 2);
  R.NotifyLocked = true;
  R.RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);
  EXPECT_EQ(g_notified, 2);
  EXPECT_EQ(R.Entries.Count, 3);
}

TEST(Registry, ProcessInstanceFollowsUsageCount) {
  ASSERT_EQ(RegistrationServer, nullptr);
  ASSERT_EQ(RegistrationServerUsage, 0);

  AcquireRegistrationServer();
  TCrRegistrationServer* First = RegistrationServer.get();
  ASSERT_NE(First, nullptr);
  First->RegisterClass(&TFakeNode::ClassInfo, &NodeCreator);
  AcquireRegistrationServer();
  EXPECT_EQ(RegistrationServer.get(), First);
  EXPECT_EQ(RegistrationServerUsage, 2);

  ReleaseRegistrationServer();
  EXPECT_EQ(RegistrationServer.get(), First);
  EXPECT_NE(RegistrationServer->FindEntry("TFakeNode"), nullptr);
  ReleaseRegistrationServer();
  EXPECT_EQ(RegistrationServer, nullptr);
  EXPECT_EQ(RegistrationServerUsage, 0);
  ReleaseRegistrationServer();  // one release too many changes nothing
  EXPECT_EQ(RegistrationServerUsage, 0);
  EXPECT_EQ(RegistrationServer, nullptr);
}

TEST(Registry, UnitStartupCreatesAndShutdownDestroys) {
  ASSERT_EQ(RegistrationServer, nullptr);
  {
    TCrUnitSequence Units{&CrPersistentUnit};
    ASSERT_NE(RegistrationServer, nullptr);
    RegistrationServer->RegisterClass(&TFakeDriver::ClassInfo, &CreateFake);
    EXPECT_EQ(RegistrationServer->Entries.Count, 1);
  }
  EXPECT_EQ(RegistrationServer, nullptr);
  EXPECT_EQ(RegistrationServerUsage, 0);
}

}  // namespace

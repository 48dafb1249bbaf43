// Sound lists on real parts: sox-made WAV files decoded into static sounds
// that play through the whole output chain into SDL's disk driver, saved
// to store files on disk and loaded back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "SoundListTestUtil.h"
#include "decode/QvWAV.h"
#include "drivers/QvDirectSound.h"
#include "foundation/CrMath.h"
#include "foundation/CrMessages.h"
#include "foundation/CrPersistent.h"
#include "foundation/CrSysUtils.h"
#include "foundation/QvSyncUtils.h"
#include "foundation/QvUtils.h"
#include "render/Qv3DRingBuffer.h"
#include "scene3d/Qv3DAudio.h"
#include "scene3d/Qv3DStreamSound.h"
#include "store/CrDataStore.h"

namespace {

using namespace soundlisttest;

std::vector<uint8_t> BytesOf(TStream& S) {
  std::vector<uint8_t> B(static_cast<size_t>(S.Size()));
  S.SetPosition(0);
  if (!B.empty()) S.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
  return B;
}

std::string Floats(std::initializer_list<float> Values) {
  std::string S(Values.size() * 4, '\0');
  std::memcpy(S.data(), std::data(Values), S.size());
  return S;
}

class SoundList : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = MakeTempDir("soundlist");
    ASSERT_FALSE(Dir.empty());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (Dir + "/out.raw").c_str(), 1);
    Units = std::make_unique<TCrUnitSequence>(
        std::initializer_list<const TCrUnit*>{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit, &QvDirectSoundUnit,
                                              &QvWAVUnit, &CrDataStoreUnit, &CrMathUnit, &Qv3DRingBufferUnit});
    Audio = std::make_unique<TQvAudio>();
    ASSERT_TRUE(Audio->SetupDriver()) << Audio->LastError();
    Audio3D = std::make_unique<TQv3DAudio>(Audio.get(), 6, 44100, 16, -1);
    ASSERT_TRUE(Audio3D->Setup());
    List = std::make_unique<TQvCuebank>(Audio3D.get());
  }
  void TearDown() override {
    List.reset();
    Audio3D.reset();
    Audio.reset();
    Units.reset();
    std::filesystem::remove_all(Dir);
  }

  // Adds a sox-made sine file to the list the way the window does.
  TQvStaticSound* AddFile(const std::string& Name, double Seconds, int Rate, int Channels, int Bits) {
    const std::string Path = Dir + "/" + Name;
    EXPECT_TRUE(SoxSine(Path, Seconds, Rate, Channels, Bits));
    TQvStaticSound* S = List->AddSound(Name);
    EXPECT_TRUE(S->OpenFile(Path));
    EXPECT_TRUE(S->Prepare());
    return S;
  }
  int32_t SoundsInScene() {
    TQv3DAudioLockScope Scene(*Audio3D);
    return Audio3D->Renderer->Sounds->Count();
  }
  void Play(TQvStaticSound* S, int Count) {
    TQv3DAudioLockScope Scene(*Audio3D);
    for (int i = 0; i < Count; ++i) new TQv3DStaticEmitter(S->Sound3D);  // owned by the sound's emitter list
  }

  std::string Dir;
  std::unique_ptr<TCrUnitSequence> Units;
  std::unique_ptr<TQvAudio> Audio;
  std::unique_ptr<TQv3DAudio> Audio3D;
  std::unique_ptr<TQvCuebank> List;
};

TEST_F(SoundList, SavedFileHoldsOneSoundNodePerSoundWithNameFormatAndSamples) {
  TQvStaticSound* A = AddFile("a.wav", 0.1, 44100, 2, 16);
  TQvStaticSound* B = AddFile("b.wav", 0.05, 22050, 1, 8);
  const std::string File = Dir + "/list.qcb";
  List->SaveToFile(File);

  TCrStoreNode Root;
  Root.LoadFromFile(File);
  EXPECT_EQ(Root.GetName(), "cuebank");
  ASSERT_EQ(Root.Nodes.Count(), 2);
  const TQvStaticSound* Sounds[] = {A, B};
  const char* UniqueNames[] = {"sound", "sound_1"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TCrStoreNode* S = Root.Nodes[i];
    EXPECT_EQ(S->ClassRef(), &TCrStoreNode::ClassInfo);
    EXPECT_EQ(S->GetName(), "sound");
    EXPECT_EQ(S->UniqueName(), UniqueNames[i]);
    ASSERT_EQ(S->Nodes.Count(), 3);  // name, fmt, data
    auto* Name = dynamic_cast<TCrStringNode*>(S->Nodes[0]);
    ASSERT_NE(Name, nullptr);
    EXPECT_EQ(Name->GetName(), "name");
    EXPECT_EQ(Name->GetValue(), Sounds[i]->Name);

    TCrStoreNode* Fmt = S->Nodes[1];
    EXPECT_EQ(Fmt->GetName(), "fmt");
    EXPECT_EQ(Fmt->ClassRef(), &TCrStoreNode::ClassInfo);
    ASSERT_EQ(Fmt->Nodes.Count(), 3);
    const char* Keys[] = {"freq", "bits", "chan"};
    const uint32_t Values[] = {Sounds[i]->Format.Frequency, Sounds[i]->Format.BitDepth, Sounds[i]->Format.Channels};
    for (int k = 0; k < 3; ++k) {
      auto* N = dynamic_cast<TCrIntegerNode*>(Fmt->Nodes[k]);
      ASSERT_NE(N, nullptr) << Keys[k];
      EXPECT_EQ(N->GetName(), Keys[k]);
      EXPECT_EQ(N->GetValue(), Values[k]) << Keys[k];
    }

    auto* Data = dynamic_cast<TCrStreamNode*>(S->Nodes[2]);
    ASSERT_NE(Data, nullptr);
    EXPECT_EQ(Data->GetName(), "data");
    Data->OpenStream(omRead);
    ASSERT_NE(Data->Stream(), nullptr);
    EXPECT_EQ(BytesOf(*Data->Stream()), BytesOf(*Sounds[i]->Samples));
    Data->CloseStream();
  }
  // The samples are the decoded floats whatever the source depth was.
  EXPECT_EQ(A->Samples->Size(), 4410 * 2 * 4);
  EXPECT_EQ(B->Format.BitDepth, 8u);
  EXPECT_EQ(B->Samples->Size(), 1103 * 4);
}

TEST_F(SoundList, LoadingAppendsPlayableCopiesAndNeverClears) {
  AddFile("a.wav", 0.1, 44100, 2, 16);
  AddFile("b.wav", 0.05, 22050, 1, 8);
  const std::string File = Dir + "/list.qcb";
  List->SaveToFile(File);

  TQvCuebank Loaded(Audio3D.get());
  Loaded.LoadFromFile(File);
  ASSERT_EQ(Loaded.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TQvStaticSound* Original = List->Items(i);
    TQvStaticSound* Copy = Loaded[i];
    EXPECT_EQ(Copy->OwnerList, &Loaded);
    EXPECT_EQ(Copy->Name, Original->Name);
    EXPECT_EQ(Copy->Format, Original->Format);
    EXPECT_EQ(Copy->Format.Reserved, 0u);
    EXPECT_EQ(BytesOf(*Copy->Samples), BytesOf(*Original->Samples));
    EXPECT_EQ(Copy->GetLength(), List->Items(i)->GetLength());
    EXPECT_EQ(Copy->State, aoPrepared);
    ASSERT_NE(Copy->Sound3D, nullptr);
    EXPECT_EQ(Copy->Sound3D->Length, Original->Sound3D->Length);
  }
  EXPECT_EQ(SoundsInScene(), 4);

  // The store file is not held open once loading is done.
  std::filesystem::remove(File);
  EXPECT_EQ(BytesOf(*Loaded[1]->Samples), BytesOf(*List->Items(1)->Samples));

  // Saved into a parent: the list node joins the parent's children.
  TCrStoreNode Parent;
  TCrStoreNode* Node = Loaded.SaveToNode(Parent);
  ASSERT_EQ(Parent.Nodes.Count(), 1);
  EXPECT_EQ(Parent.Nodes[0], Node);
  EXPECT_EQ(Node->GetName(), "cuebank");
  EXPECT_EQ(Node->Nodes.Count(), 2);

  // Loading the same content again appends it once more.
  Loaded.LoadFromNode(*Node);
  ASSERT_EQ(Loaded.Count(), 4);
  const char* Order[] = {"a.wav", "b.wav", "a.wav", "b.wav"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Loaded[i]->Name, Order[i]);
  EXPECT_EQ(SoundsInScene(), 6);
}

// One stored sound node, built by hand, and what loading makes of it.
struct TNodeCase {
  const char* Title;
  std::function<void(TCrStoreNode& Sound)> Build;
  bool Has3D;
  uint32_t Frequency, BitDepth, Channels;
  int64_t SampleBytes;  // -1: no samples
  int32_t Length;
};

void AddFormat(TCrStoreNode& S, std::initializer_list<std::pair<const char*, int64_t>> Values) {
  TCrStoreNode* F = S.AddNode("fmt");
  for (const auto& [Key, Value] : Values) F->AddInteger(Key, Value);
}

void AddData(TCrStoreNode& S, const std::string& Bytes) {
  auto* D = S.Add<TCrStreamNode>("data");
  D->OpenStream(omWrite);
  D->Stream()->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  D->CloseStream();
}

// 1000 frames of stereo: one second at 1000 Hz.
const std::string StereoSecond(1000 * 2 * 4, '\0');

TEST_F(SoundList, StoredNodesLoadAsFarAsTheirContentAllows) {
  const TNodeCase Cases[] = {
      {"complete",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 24}, {"chan", 2}});
         AddData(S, StereoSecond);
       },
       true, 1000, 24, 2, 8000, 1000},
      {"bits missing: 16",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"chan", 2}});
         AddData(S, StereoSecond);
       },
       true, 1000, 16, 2, 8000, 1000},
      {"empty fmt: 44100 Hz, stereo",
       [](TCrStoreNode& S) {
         AddFormat(S, {});
         AddData(S, StereoSecond);
       },
       true, 44100, 16, 2, 8000, 23},
      {"no fmt: no format, no 3D sound", [](TCrStoreNode& S) { AddData(S, StereoSecond); }, false, 0, 0, 0, 8000, -1},
      {"no data",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 2}});
       },
       false, 1000, 16, 2, -1, -1},
      {"data as a string is not samples",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 2}});
         S.AddString("data", StereoSecond);
       },
       false, 1000, 16, 2, -1, -1},
      {"values cut to 32 bits",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", (int64_t{1} << 32) + 1000}, {"bits", -8}, {"chan", (int64_t{7} << 32) + 1}});
         AddData(S, Floats({0.5f, -0.5f, 0.25f}));
       },
       true, 1000, 0xFFFFFFF8u, 1, 12, 3},
      {"zero frequency: an emitter would never end",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 0}, {"bits", 16}, {"chan", 2}});
         AddData(S, StereoSecond);
       },
       false, 0, 16, 2, 8000, -1},
      {"zero channels",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 0}});
         AddData(S, StereoSecond);
       },
       false, 1000, 16, 0, 8000, -1},
      {"many channels, two frames",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 1000}});
         AddData(S, StereoSecond);
       },
       true, 1000, 16, 1000, 8000, 2},
      {"more channels than one frame of the samples",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 2001}});
         AddData(S, StereoSecond);
       },
       false, 1000, 16, 2001, 8000, 1},
      {"eight channels without samples still play",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 8}});
         AddData(S, "");
       },
       true, 1000, 16, 8, 0, 0},
      {"more channels than any source has",
       [](TCrStoreNode& S) {
         AddFormat(S, {{"freq", 1000}, {"bits", 16}, {"chan", 0x7FFFFFFF}});
         AddData(S, StereoSecond);
       },
       false, 1000, 16, 0x7FFFFFFF, 8000, 0},
  };
  for (const TNodeCase& C : Cases) {
    SCOPED_TRACE(C.Title);
    // Through a file, so that the samples come from the store file lazily.
    TCrStoreNode Root;
    Root.SetName("cuebank");
    TCrStoreNode* S = Root.AddNode("sound");
    S->AddString("name", C.Title);
    C.Build(*S);
    const std::string File = Dir + "/case.qcb";
    {
      TFileStream Out(File, fmCreate);
      Root.SaveToStream(Out);
    }
    TQvCuebank Loaded(Audio3D.get());
    Loaded.LoadFromFile(File);
    ASSERT_EQ(Loaded.Count(), 1);
    TQvStaticSound* Sound = Loaded[0];
    EXPECT_EQ(Sound->Name, C.Title);
    EXPECT_EQ(Sound->Sound3D != nullptr, C.Has3D);
    EXPECT_EQ(Sound->State, C.Has3D ? aoPrepared : aoClosed);
    EXPECT_EQ(Sound->Format, MakeAudioParametersEx(C.Frequency, C.Channels, C.BitDepth, 0));
    EXPECT_EQ(Sound->Samples ? Sound->Samples->Size() : -1, C.SampleBytes);
    EXPECT_EQ(Sound->GetLength(), C.Length);
    if (C.Has3D) {
      EXPECT_EQ(Sound->Sound3D->Length, C.SampleBytes / (4 * static_cast<int64_t>(C.Channels)));
    }
  }
}

std::string DataOf(TCrStoreNode& Sound) {
  auto* D = dynamic_cast<TCrStreamNode*>(Sound.FindNode("data"));
  if (D == nullptr) return "(none)";
  D->OpenStream(omRead);
  std::string Bytes(static_cast<size_t>(D->Stream()->Size()), '\0');
  D->Stream()->SetPosition(0);
  if (!Bytes.empty()) D->Stream()->ReadBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  D->CloseStream();
  return Bytes;
}

// What the scene plays is not what the list keeps: a sound without a rate
// stays in the list without a 3D sound, one with NaNs and infinities plays
// them as 0; both are saved back exactly as they were stored.
TEST_F(SoundList, UnplayableAndNonFiniteSamplesAreSavedBackUnchanged) {
  const float Inf = std::numeric_limits<float>::infinity();
  const std::string Odd = Floats({0.5f, std::nanf(""), Inf, -Inf, 1e30f, -0.25f});
  TCrStoreNode Root;
  Root.SetName("cuebank");
  TCrStoreNode* NoRate = Root.AddNode("sound");
  NoRate->AddString("name", "no rate");
  AddFormat(*NoRate, {{"freq", 0}, {"bits", 16}, {"chan", 1}});
  AddData(*NoRate, Odd);
  TCrStoreNode* NonFinite = Root.AddNode("sound");
  NonFinite->AddString("name", "non-finite");
  AddFormat(*NonFinite, {{"freq", 44100}, {"bits", 32}, {"chan", 1}});
  AddData(*NonFinite, Odd);
  const std::string File = Dir + "/odd.qcb", Again = Dir + "/again.qcb";
  {
    TFileStream Out(File, fmCreate);
    Root.SaveToStream(Out);
  }
  List->LoadFromFile(File);
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->Items(0)->Sound3D, nullptr);
  EXPECT_EQ(List->Items(0)->State, aoClosed);
  ASSERT_NE(List->Items(1)->Sound3D, nullptr);
  EXPECT_FALSE(List->Items(1)->Sound3D->View().Bounded);
  Play(List->Items(1), 1);
  List->SaveToFile(Again);

  TCrStoreNode Saved;
  TFileStream In(Again, fmOpenRead);
  Saved.LoadFromStream(In);
  ASSERT_EQ(Saved.Nodes.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TCrStoreNode& S = *Saved.Nodes[i];
    TCrStoreNode* F = S.FindNode("fmt");
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->ReadInteger("freq", -1), i == 0 ? 0 : 44100);
    EXPECT_EQ(F->ReadInteger("chan", -1), 1);
    EXPECT_EQ(DataOf(S), Odd);
  }
}

TEST_F(SoundList, OnlyChildrenNamedSoundBecomeSounds) {
  TCrStoreNode Root;
  Root.SetName("not checked");
  AddFormat(Root, {{"freq", 1000}, {"bits", 16}, {"chan", 1}});
  Root.AddNode("sounds")->AddString("name", "x");
  TCrStoreNode* S = Root.AddNode("sound");
  S->AddString("name", "kept");
  AddFormat(*S, {{"freq", 1000}, {"bits", 16}, {"chan", 1}});
  AddData(*S, Floats({0.1f, 0.2f}));
  Root.AddString("sound", "a value node under the same name still counts");

  List->LoadFromNode(Root);
  ASSERT_EQ(List->Count(), 2);
  EXPECT_EQ(List->Items(0)->Name, "kept");
  ASSERT_NE(List->Items(0)->Sound3D, nullptr);
  EXPECT_TRUE(List->Items(0)->Sound3D->View().Bounded);  // found while the list was read
  EXPECT_EQ(List->Items(1)->Name, "");
  EXPECT_EQ(List->Items(1)->Sound3D, nullptr);
}

TEST_F(SoundList, DeletingAndClearingFreeSoundsAndEmittersExtractingDoesNot) {
  TQvStaticSound* A = AddFile("a.wav", 0.5, 44100, 1, 16);
  TQvStaticSound* B = AddFile("b.wav", 0.5, 44100, 2, 16);
  TQvStaticSound* C = AddFile("c.wav", 0.5, 44100, 1, 16);
  Play(A, 2);
  Play(B, 1);
  Play(C, 3);
  EXPECT_EQ(SoundsInScene(), 3);

  // Extracted: out of the list but still the caller's to free, and playing.
  ASSERT_EQ(List->Extract(B), B);
  std::unique_ptr<TQvStaticSound> Taken(B);
  EXPECT_EQ(List->Count(), 2);
  EXPECT_EQ(SoundsInScene(), 3);
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    EXPECT_EQ(B->Sound3D->Emitters->Count(), 1);
  }

  List->Delete(0);  // A, with its two emitters
  EXPECT_EQ(List->Count(), 1);
  EXPECT_EQ(SoundsInScene(), 2);

  List->Clear();  // C, with its three emitters, while they play
  EXPECT_EQ(List->Count(), 0);
  EXPECT_EQ(SoundsInScene(), 1);
  Taken.reset();
  EXPECT_EQ(SoundsInScene(), 0);

  // A list going away frees what it still holds.
  AddFile("d.wav", 0.1, 44100, 1, 16);
  Play(List->Items(0), 1);
  List.reset();
  EXPECT_EQ(SoundsInScene(), 0);
}

// The window's "Clear list" while its rows play: the streams go first,
// then the list's sounds, each taking its 3D sound with the emitters
// playing it out of the scene. What they played fades out over the next
// pass (no step between frames above the sine's slope plus one pass's
// ramp) instead of stopping dead, and is silent after. Rendered offline,
// pass by pass.
TEST(SoundListClear, PlayingRowsFadeOutOverOnePass) {
  const std::string Dir = MakeTempDir("soundclear");
  ASSERT_FALSE(Dir.empty());
  constexpr int32_t kPass = 512;
  TCrUnitSequence Units{&CrSysUtilsUnit, &CrPersistentUnit, &QvSyncUtilsUnit,
                        &QvWAVUnit,      &CrMathUnit,       &Qv3DRingBufferUnit};
  {
    TQv3DAudio Offline(nullptr, 2, 44100, 16);
    Offline.SetupOffline();
    TQvCuebank List(&Offline);
    auto Stream = std::make_unique<TQvStreamedSound>(&Offline);
    const TQv3DVector Places[] = {{1.0f, -2.0f, 0.0f}, {-2.0f, -1.0f, 0.0f}, {0.0f, -3.0f, 0.0f}};
    for (int i = 0; i < 3; ++i) {
      const std::string Path = Dir + "/" + std::to_string(i) + ".wav";
      ASSERT_TRUE(SoxSine(Path, 2.0, 44100, 1, 16));
      TQv3DCustomEmitter* E = nullptr;
      if (i < 2) {
        TQvStaticSound* S = List.AddSound(Path);
        ASSERT_TRUE(S->OpenFile(Path));
        ASSERT_TRUE(S->Prepare());
        TQv3DAudioLockScope Lock(Offline);
        E = new TQv3DStaticEmitter(S->Sound3D);
      } else {
        Stream->Open(Path);
        TQv3DAudioLockScope Lock(Offline);
        E = new TQv3DStreamEmitter(Stream->Sound3D);
      }
      TQv3DAudioLockScope Lock(Offline);
      E->Position = Places[i];
    }
    std::vector<float> Out;
    auto Pass = [&] {
      if (Stream) {
        EXPECT_TRUE(Stream->KeepUp(kPass));
      }
      std::vector<float> O(2 * kPass);
      EXPECT_EQ(Offline.OfflineOutput->Render(O.data(), kPass), static_cast<uint32_t>(kPass));
      Out.insert(Out.end(), O.begin(), O.end());
      return O;
    };
    auto Heard = [](const std::vector<float>& O) {
      return std::any_of(O.begin(), O.end(), [](float V) { return V != 0.0f; });
    };
    for (int i = 0; i < 4; ++i) Pass();
    const std::vector<float> Steady = Pass();
    Stream.reset();
    List.Clear();
    EXPECT_TRUE(Heard(Pass()));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(Heard(Pass()));
    // Every voice is the same 440 Hz sine, so each channel is one too.
    const double Slope = 2 * 3.14159265358979 * 440.0 / 44100.0;
    for (int C = 0; C < 2; ++C) {
      float Level = 0.0f;
      for (int N = 0; N < kPass; ++N) Level = std::max(Level, std::fabs(Steady[static_cast<size_t>(N) * 2 + C]));
      ASSERT_GT(Level, 0.0f);
      for (size_t N = 5 * kPass; N < Out.size() / 2; ++N)
        ASSERT_LE(std::fabs(Out[N * 2 + C] - Out[(N - 1) * 2 + C]), Level * (Slope + 1.0 / kPass) * 1.05)
            << "channel " << C << ", frame " << N;
    }
    SyncMgrFlush();
  }
  std::filesystem::remove_all(Dir);
}

// The 3D sound plays the very floats the list saves, and a saved node holds
// them too: a sound freed between building the list's node and writing it
// out (or a playing one whose list entry goes) leaves its samples intact.
TEST_F(SoundList, SamplesAreOneBlockSharedByTheSoundItsSceneAndSavedNodes) {
  TQvStaticSound* A = AddFile("a.wav", 0.2, 44100, 2, 16);
  AddFile("b.wav", 0.1, 22050, 1, 16);
  ASSERT_NE(A->Sound3D, nullptr);
  EXPECT_EQ(static_cast<const void*>(A->Sound3D->Samples().get()), A->Samples->Memory());
  const std::vector<uint8_t> Before = BytesOf(*A->Samples);

  TCrStoreNode Parent;
  TCrStoreNode* Node = List->SaveToNode(Parent);
  List->Delete(0);  // frees A, its 3D sound and its own hold on the samples
  EXPECT_EQ(SoundsInScene(), 1);
  const std::string File = Dir + "/late.qcb";
  {
    TFileStream Out(File, fmCreate);
    Node->SaveToStream(Out);
  }
  TQvCuebank Loaded(Audio3D.get());
  Loaded.LoadFromFile(File);
  ASSERT_EQ(Loaded.Count(), 2);
  EXPECT_EQ(BytesOf(*Loaded[0]->Samples), Before);
  EXPECT_EQ(Loaded[0]->State, aoPrepared);
}

TEST_F(SoundList, BadFilesRaiseAndKeepWhatTheListHeld) {
  AddFile("a.wav", 0.05, 44100, 1, 16);
  const std::string Bad = Dir + "/bad.qcb";
  WriteBytes(Bad, std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  try {
    List->LoadFromFile(Bad);
    FAIL() << "loaded a file without the chunk marker";
  } catch (const ECrStoreNodeLoad& E) {
    EXPECT_STREQ(E.what(), SCrStoreChunkNotFound);
  }
  EXPECT_THROW(List->LoadFromFile(Dir + "/missing.qcb"), EFOpenError);
  ASSERT_EQ(List->Count(), 1);
  EXPECT_EQ(List->Items(0)->Name, "a.wav");
  EXPECT_NE(List->Items(0)->Sound3D, nullptr);
}

// Lowers the largest file this process may write, so that a save runs out
// of room part-way as it would on a full disk.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t Bytes) {
    getrlimit(RLIMIT_FSIZE, &Old_);
    OldHandler_ = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit L = Old_;
    L.rlim_cur = Bytes;
    setrlimit(RLIMIT_FSIZE, &L);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &Old_);
    signal(SIGXFSZ, OldHandler_);
  }

private:
  rlimit Old_{};
  sighandler_t OldHandler_;
};

TEST_F(SoundList, SaveReplacesTheFileOnlyWhenTheWholeListIsWritten) {
  AddFile("a.wav", 0.05, 44100, 1, 16);
  const std::string File = Dir + "/list.qcb";
  List->SaveToFile(File);
  const std::vector<uint8_t> Before = ReadBytes(File);
  ASSERT_GT(Before.size(), 0u);
  chmod(File.c_str(), 0640);

  // A longer list that cannot be written in full.
  AddFile("b.wav", 1.0, 44100, 2, 16);
  {
    TFileSizeLimit Limit(Before.size() + 4096);
    EXPECT_THROW(List->SaveToFile(File), EWriteError);
  }
  EXPECT_EQ(ReadBytes(File), Before);
  auto Entries = FolderEntries(Dir);
  std::sort(Entries.begin(), Entries.end());
  EXPECT_EQ(Entries, (std::vector<std::string>{"a.wav", "b.wav", "list.qcb", "out.raw"}));

  // Written in full, the new list replaces the old one and keeps its mode.
  List->SaveToFile(File);
  EXPECT_GT(ReadBytes(File).size(), Before.size() + 352800);
  struct stat St {};
  ASSERT_EQ(stat(File.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0640u);
  EXPECT_EQ(FolderEntries(Dir).size(), 4u);
  TQvCuebank Loaded(Audio3D.get());
  Loaded.LoadFromFile(File);
  EXPECT_EQ(Loaded.Count(), 2);

  // A target that cannot be replaced is reported, and nothing is left over.
  const std::string Folder = Dir + "/taken";
  std::filesystem::create_directory(Folder);
  std::filesystem::create_directory(Folder + "/inner");
  EXPECT_THROW(List->SaveToFile(Folder), EFCreateError);
  EXPECT_TRUE(std::filesystem::is_directory(Folder + "/inner"));
  EXPECT_EQ(FolderEntries(Dir).size(), 5u);
}

}  // namespace

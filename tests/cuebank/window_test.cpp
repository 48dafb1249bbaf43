// The cuebank window driven as a user would: Qt's offscreen platform, QTest
// clicks, real WAV files from sox, the engine's whole output chain playing
// into SDL's disk driver. The file dialog is replaced by a list of paths.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "../scene3d/SoundListTestUtil.h"
#include "CuebankUnits.h"
#include "FileCheck.h"
#include "Main.h"
#include "SoundLoader.h"
#include "foundation/CrMessages.h"
#include "foundation/QvMessages.h"
#include "render/Qv3DReverbPresets.h"

namespace {

using namespace soundlisttest;

class Window : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = MakeTempDir("window");
    ASSERT_FALSE(Dir.empty());
    OldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir);  // where "list.qcb" goes
    MakeForm();
  }
  void TearDown() override {
    Form.reset();
    std::filesystem::current_path(OldDir);
    std::filesystem::remove_all(Dir);
  }

  void MakeForm() {
    Form = std::make_unique<TForm1>();
    DefaultReport = Form->ShowException;
    Form->OpenDialog1Execute = [this](QWidget*) {
      ++DialogCalls;
      return Chosen;
    };
    Form->ShowException = [this](QWidget*, const QString& Message) { Reports << Message; };
    Form->ShowNotice = [this](QWidget*, const QString& Message) { Notices << Message; };
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }

  QString Sine(const std::string& Name, double Seconds, int Rate = 44100, int Channels = 1, int Bits = 16) {
    const std::string Path = Dir + "/" + Name;
    EXPECT_TRUE(SoxSine(Path, Seconds, Rate, Channels, Bits));
    return QString::fromStdString(Path);
  }
  void Click(QAbstractButton* B) { QTest::mouseClick(B, Qt::LeftButton); }
  // Loading happens on the loader's thread; these wait until its rows are in.
  void LoadFiles(const QStringList& Files) {
    Chosen = Files;
    Click(Form->Button2);
    WaitLoaded();
  }
  void LoadList() {
    Click(Form->Button3);
    WaitLoaded();
  }
  // Saving happens on the loader's thread too.
  void SaveList() {
    Click(Form->Button1);
    WaitLoaded();
  }
  void WaitLoaded() {
    ASSERT_TRUE(WaitFor([&] { return !Form->Loading(); }, 120000)) << "still loading";
  }
  void DoubleClickRow(int Row) {
    QTableWidget* L = Form->ListView1;
    const QPoint At = L->visualItemRect(L->item(Row, 0)).center();
    // A user's double click begins with a press, which selects the row;
    // QTest's double click is the second half alone.
    QTest::mouseClick(L->viewport(), Qt::LeftButton, Qt::NoModifier, At);
    QTest::mouseDClick(L->viewport(), Qt::LeftButton, Qt::NoModifier, At);
  }
  QStringList Column(int C) const {
    QStringList Cells;
    for (int r = 0; r < Form->ListView1->rowCount(); ++r) {
      const QTableWidgetItem* Item = Form->ListView1->item(r, C);
      Cells << (Item ? Item->text() : QString("<none>"));
    }
    return Cells;
  }
  QString Instances(int Row) const { return Form->ListView1->item(Row, 2)->text(); }
  bool WaitFor(const std::function<bool()>& Done, int Ms) { return QTest::qWaitFor(Done, Ms); }
  int32_t Emitters(int Sound) {
    TQv3DAudioLockScope Scene(*Form->Audio3D);
    const TQv3DStaticSound* S = Form->List->Items(Sound)->Sound3D;
    return S ? S->Emitters->Count() : -1;
  }
  // Stopped instances fade out over a pass and then leave the scene.
  bool EmittersGoneSoon(int Sound) {
    for (int i = 0; i < 200 && Emitters(Sound) != 0; ++i) QTest::qWait(10);
    return Emitters(Sound) == 0;
  }
  int32_t SoundsInScene() {
    TQv3DAudioLockScope Scene(*Form->Audio3D);
    return Form->Audio3D->Renderer->Sounds->Count();
  }

  std::string Dir;
  std::filesystem::path OldDir;
  std::unique_ptr<TForm1> Form;
  std::function<void(QWidget*, const QString&)> DefaultReport;
  QStringList Chosen;
  int DialogCalls = 0;
  QStringList Reports;
  QStringList Notices;
};

// Ten minutes of stereo FLAC, 211 MB once decoded: made once per run, since
// sox takes seconds for it. The thread sanitizer's build, which looks for
// races rather than for stalls and runs many times slower, takes two.
#if defined(__SANITIZE_THREAD__)
constexpr int LongSeconds = 120;
#else
constexpr int LongSeconds = 600;
#endif
constexpr int64_t LongFlacBytes = int64_t{LongSeconds} * 44100 * 2 * 4;
const QString LongLength = QString::number(LongSeconds / 60) + ":00";
std::string LongFlacPath() { return std::string(QUENVO_TEST_TMP) + "/long-" + std::to_string(getpid()) + ".flac"; }
QString LongFlac() {
  static const bool Made = SoxSine(LongFlacPath(), LongSeconds, 44100, 2, 16);
  EXPECT_TRUE(Made);
  return QString::fromStdString(LongFlacPath());
}

// The longest time the window's event loop went without running a timer of
// 5 ms while Work ran and until Done, and how long that took in all.
struct TGaps {
  qint64 Longest = 0;
  qint64 Total = 0;
};
TGaps MeasureGaps(const std::function<void()>& Work, const std::function<bool()>& Done, int TimeoutMs) {
  QElapsedTimer Clock, Since;
  TGaps G;
  QTimer Tick;
  Tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&Tick, &QTimer::timeout, [&] { G.Longest = std::max(G.Longest, Since.restart()); });
  Clock.start();
  Since.start();
  Tick.start(5);
  Work();
  G.Longest = std::max(G.Longest, Since.elapsed());
  EXPECT_TRUE(QTest::qWaitFor(Done, TimeoutMs));
  G.Longest = std::max(G.Longest, Since.elapsed());
  G.Total = Clock.elapsed();
  return G;
}

// The bound on a gap: the window must answer within 100 ms; a loaded
// machine (or a sanitizer build) may hold a thread back that long on its
// own, so the check leaves room. A window that decodes on its own thread
// stops for the whole decode, seconds here.
constexpr qint64 GapBoundMs = 250;

TEST_F(Window, LoadingSeveralFilesAddsOneRowEachInTheDialogsOrder) {
  ASSERT_NE(Form->List, nullptr);
  // The driver this build of the test means to play through.
  EXPECT_EQ(Form->Audio->DriverName, CUEBANK_TEST_DRIVER);
  const std::string Junk = Dir + "/notes.txt";
  WriteBytes(Junk, "these are words, not sound\n");
  LoadFiles({Sine("two.wav", 2.0, 44100, 2), Sine("quarter.wav", 0.25, 22050, 1, 8), QString::fromStdString(Junk)});
  EXPECT_EQ(DialogCalls, 1);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();

  EXPECT_EQ(Column(0), QStringList({"two.wav", "quarter.wav", "notes.txt"}));
  EXPECT_EQ(Column(1), QStringList({"0:02", "0:00", "not audio"}));
  // The exact length is in the cell's tooltip.
  EXPECT_EQ(Form->ListView1->item(1, 1)->toolTip(), "0.25 s");
  EXPECT_EQ(Column(2), QStringList({"0", "0", "0"}));
  for (int r = 0; r < 3; ++r) EXPECT_FALSE(Form->ListView1->item(r, 0)->icon().isNull()) << r;
  // A file no decoder takes stays as an entry without samples or length,
  // marked: its own icon, the reason on every cell and in the status line
  // as it is added, and a double click that says why instead of playing.
  ASSERT_EQ(Form->List->Count(), 3);
  EXPECT_EQ(Form->List->Items(2)->Sound3D, nullptr);
  EXPECT_EQ(Form->List->Items(2)->GetLength(), -1);
  const qint64 Playable = Form->ImageList1.cacheKey(), Unplayable = Form->ImageList1Unplayable.cacheKey();
  EXPECT_NE(Playable, Unplayable);
  EXPECT_EQ(Form->ListView1->item(0, 0)->icon().cacheKey(), Playable);
  EXPECT_EQ(Form->ListView1->item(1, 0)->icon().cacheKey(), Playable);
  EXPECT_EQ(Form->ListView1->item(2, 0)->icon().cacheKey(), Unplayable);
  for (int c = 0; c < 3; ++c) {
    if (c != 1) {
      EXPECT_TRUE(Form->ListView1->item(0, c)->toolTip().isEmpty()) << c;
    }
    EXPECT_TRUE(Form->ListView1->item(2, c)->toolTip().contains("not a sound file")) << c;
  }
  EXPECT_TRUE(Form->Status->text().contains("notes.txt")) << Form->Status->text().toStdString();
  EXPECT_TRUE(Form->Status->text().contains("not a sound file")) << Form->Status->text().toStdString();
  DoubleClickRow(2);
  ASSERT_EQ(Notices.size(), 1);
  EXPECT_TRUE(Notices[0].contains("notes.txt")) << Notices[0].toStdString();
  EXPECT_TRUE(Notices[0].contains("not a sound file")) << Notices[0].toStdString();
  EXPECT_EQ(SoundsInScene(), 2);
  DoubleClickRow(0);
  EXPECT_EQ(Notices.size(), 1);
  EXPECT_EQ(Instances(0), "1");

  // A cancelled dialog adds nothing.
  LoadFiles({});
  EXPECT_EQ(DialogCalls, 2);
  EXPECT_EQ(Form->ListView1->rowCount(), 3);
}

// A WAVE file of the given header fields over Data; DataSize (when not
// negative) is what the header claims instead of the data's own size.
std::string Wave(uint16_t Tag, uint16_t Channels, uint32_t Rate, uint16_t Bits, const std::string& Data,
                 int64_t DataSize = -1) {
  const auto Le = [](uint64_t V, int Bytes) {
    std::string Out;
    for (int i = 0; i < Bytes; ++i) Out += static_cast<char>((V >> (8 * i)) & 0xFF);
    return Out;
  };
  const uint16_t Align = static_cast<uint16_t>(std::max(1, Channels * Bits / 8));
  const std::string Body = "WAVEfmt " + Le(16, 4) + Le(Tag, 2) + Le(Channels, 2) + Le(Rate, 4) +
                           Le(uint64_t{Rate} * Align, 4) + Le(Align, 2) + Le(Bits, 2) + "data" +
                           Le(DataSize < 0 ? Data.size() : static_cast<uint64_t>(DataSize), 4) + Data;
  return "RIFF" + Le(Body.size(), 4) + Body;
}

std::string RandomBytes(size_t Count, uint32_t Seed) {
  std::string Out(Count, '\0');
  for (char& C : Out) {
    Seed = Seed * 1664525u + 1013904223u;
    C = static_cast<char>(Seed >> 24);
  }
  return Out;
}

// Each kind of file that gives no sound, as a user adds it: a row of its
// own with the cause in a word in its Length cell, the reason on every
// cell, and the status line saying it as it is added. The file checks
// behind them, for the kinds whose files are too big to load here (a
// sound too long to load whole), are asked directly.
TEST_F(Window, EveryKindOfFileThatCannotPlaySaysWhyAsItIsAdded) {
  const std::string Silence(4000, '\0');
  struct Case {
    const char* Name;
    std::string Bytes;  // none: the file is not made at all
    const char* Short;
    const char* Says;
  } Cases[] = {
      {"empty.wav", "", "empty", "The file is empty."},
      {"words.wav", "these are words, not sound\n", "not audio", "not a sound file"},
      {"noise.mp3", RandomBytes(20000, 7), "not audio", "not a sound file"},
      {"cut.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20), "unsupported", "header is damaged"},
      {"coded.wav", Wave(0x1234, 1, 44100, 16, Silence), "unsupported", "does not decode (format 4660)"},
      {"silent.wav", Wave(1, 0, 44100, 16, Silence), "no channels", "has no channels"},
      {"missing.wav", {}, "unreadable", "cannot be read"},
  };
  QStringList Files;
  for (Case& C : Cases) {
    const std::string Path = Dir + "/" + C.Name;
    if (std::string(C.Short) != "unreadable") WriteBytes(Path, C.Bytes);
    Files << QString::fromStdString(Path);
  }
  LoadFiles(Files);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  ASSERT_EQ(Form->ListView1->rowCount(), static_cast<int>(std::size(Cases)));
  for (size_t i = 0; i < std::size(Cases); ++i) {
    const Case& C = Cases[i];
    SCOPED_TRACE(C.Name);
    const int Row = static_cast<int>(i);
    EXPECT_EQ(Form->ListView1->item(Row, 0)->text(), C.Name);
    EXPECT_EQ(Form->ListView1->item(Row, 1)->text(), C.Short);
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(Form->ListView1->item(Row, c)->toolTip().contains(C.Says))
          << Form->ListView1->item(Row, c)->toolTip().toStdString();
    EXPECT_TRUE(Form->Problem(Row).contains(C.Says)) << Form->Problem(Row).toStdString();
  }
  // Added all at once: the status line counts them and names the last.
  const QString Line = Form->Status->text();
  EXPECT_TRUE(Line.contains("7 files cannot be played")) << Line.toStdString();
  EXPECT_TRUE(Line.contains("missing.wav")) << Line.toStdString();
  // One at a time, each is named with its reason.
  for (const Case& C : {Cases[0], Cases[5]}) {
    LoadFiles({QString::fromStdString(Dir + "/" + C.Name)});
    EXPECT_TRUE(Form->Status->text().contains(C.Name)) << Form->Status->text().toStdString();
    EXPECT_TRUE(Form->Status->text().contains(C.Says)) << Form->Status->text().toStdString();
  }
  // A FIFO with no writer would hold the loader in open() for ever: it is
  // refused as not a file, and the list goes on.
  const std::string Pipe = Dir + "/pipe.wav";
  ASSERT_EQ(mkfifo(Pipe.c_str(), 0600), 0);
  const int Before = Form->ListView1->rowCount();
  LoadFiles({QString::fromStdString(Pipe)});
  ASSERT_EQ(Form->ListView1->rowCount(), Before + 1);
  EXPECT_EQ(Form->ListView1->item(Before, 1)->text(), "unreadable");
  EXPECT_TRUE(Form->Problem(Before).contains("not a regular file")) << Form->Problem(Before).toStdString();

  // Too long to load whole, as the header states it and the file holds
  // (sparse: no room taken), told from the header alone; loading such a file
  // streams it instead (below). A header that claims more than the file
  // holds is only as long as the file.
  const int64_t Frames = int64_t{TQvStaticSound::MaxFrames} + 1000;
  WriteBytes(Dir + "/hours.wav", Wave(1, 1, 44100, 8, "", Frames));
  std::filesystem::resize_file(Dir + "/hours.wav", 44 + Frames);
  WriteBytes(Dir + "/claims.wav", Wave(1, 1, 44100, 8, Silence, 0xFFFFFF00));
  EXPECT_NE(DiagnoseFile(Dir + "/claims.wav", TQvStaticSound::MaxFrames).Short, "too long");
  const TFileFault Long = DiagnoseFile(Dir + "/hours.wav", TQvStaticSound::MaxFrames);
  EXPECT_EQ(Long.Short, "too long");
  EXPECT_NE(Long.Reason.find("too long to load whole"), std::string::npos) << Long.Reason;
  EXPECT_EQ(DiagnoseFile(Dir + "/empty.wav", TQvStaticSound::MaxFrames).Short, "empty");
}

// A file too long to load whole is streamed from its file instead: a row
// of its own that plays, with its length, and the reason in the status
// line and the length's tooltip. Its header says so, so nothing of it is
// decoded to find out. (A sparse file: the hour takes no room on disk.)
TEST_F(Window, ASoundTooLongToLoadWholeIsStreamedFromItsFile) {
  const int64_t Frames = int64_t{TQvStaticSound::MaxFrames} + 44100;
  const std::string Path = Dir + "/hour.wav";
  WriteBytes(Path, Wave(1, 1, 44100, 8, "", Frames));
  std::filesystem::resize_file(Path, 44 + Frames);
  EXPECT_TRUE(TooLongToLoad(Path, TQvStaticSound::MaxFrames));
  EXPECT_FALSE(TooLongToLoad(Sine("short.wav", 0.2).toStdString(), TQvStaticSound::MaxFrames));

  LoadFiles({QString::fromStdString(Path), QString::fromStdString(Dir + "/short.wav")});
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  EXPECT_EQ(Column(0), QStringList({"hour.wav", "short.wav"}));
  EXPECT_EQ(Column(1), QStringList({FormatLength(static_cast<int32_t>(Frames * 1000 / 44100)), "0:00"}));
  EXPECT_TRUE(Form->ListView1->item(0, 1)->toolTip().contains("too long to load whole"))
      << Form->ListView1->item(0, 1)->toolTip().toStdString();
  EXPECT_EQ(Form->ListView1->item(0, 0)->icon().cacheKey(), Form->ImageList1.cacheKey());
  EXPECT_TRUE(Form->Status->text().contains("hour.wav")) << Form->Status->text().toStdString();
  EXPECT_TRUE(Form->Status->text().contains("streamed")) << Form->Status->text().toStdString();
  EXPECT_TRUE(Form->Problem(0).isEmpty()) << Form->Problem(0).toStdString();
  EXPECT_FALSE(Form->List->Items(0)->Samples) << "the hour was decoded whole";
  EXPECT_EQ(SoundsInScene(), 2);

  // It plays: one place in its file, so a second start while it plays
  // adds nothing; Stop ends it, and it starts again from the beginning.
  DoubleClickRow(0);
  EXPECT_EQ(Instances(0), "1");
  QTest::keyClick(Form->ListView1, Qt::Key_Return);
  EXPECT_EQ(Instances(0), "1");
  QTest::qWait(200);
  Click(Form->Button5);
  EXPECT_EQ(Instances(0), "0");
  QTest::keyClick(Form->ListView1, Qt::Key_Return);
  EXPECT_EQ(Instances(0), "1");
  QTest::qWait(100);
  Click(Form->Button4);
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  EXPECT_EQ(SoundsInScene(), 0);
  QTest::qWait(50);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
}

// Stop, Enter and Space act on the selected rows: Enter (as a double click
// does) starts one more instance of each, Space and the Stop button end all
// of theirs; rows not selected go on.
TEST_F(Window, EnterPlaysTheSelectedRowsAndSpaceOrStopEndsThem) {
  LoadFiles({Sine("a.wav", 0.3), Sine("b.wav", 0.3), Sine("c.wav", 0.3)});
  Click(Form->CheckBox1);  // looping, so that nothing ends by itself
  QTableWidget* L = Form->ListView1;
  L->setFocus();
  L->clearSelection();
  L->selectionModel()->select(L->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  L->selectionModel()->select(L->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QTest::keyClick(L, Qt::Key_Return);
  QTest::keyClick(L, Qt::Key_Enter);
  EXPECT_EQ(Column(2), QStringList({"2", "0", "2"}));
  EXPECT_EQ(Emitters(0), 2);
  EXPECT_EQ(Emitters(2), 2);
  L->selectionModel()->select(L->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QTest::keyClick(L, Qt::Key_Return);
  EXPECT_EQ(Column(2), QStringList({"3", "1", "3"}));

  // Space stops the selection; the selection itself stays as it was.
  L->selectionModel()->select(L->model()->index(0, 0), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  QTest::keyClick(L, Qt::Key_Space);
  EXPECT_EQ(Column(2), QStringList({"3", "0", "0"}));
  EXPECT_TRUE(EmittersGoneSoon(1));
  EXPECT_TRUE(EmittersGoneSoon(2));
  EXPECT_EQ(Form->SelectedRows(), std::vector<int>({1, 2}));

  L->clearSelection();
  DoubleClickRow(0);  // selects row 0 alone and plays it once more
  EXPECT_EQ(Instances(0), "4");
  Click(Form->Button5);
  EXPECT_EQ(Column(2), QStringList({"0", "0", "0"}));
  EXPECT_TRUE(EmittersGoneSoon(0));
  QTest::qWait(100);  // no end notice of a stopped instance touches anything
  EXPECT_EQ(Column(2), QStringList({"0", "0", "0"}));
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
}

TEST_F(Window, EachDoubleClickPlaysOneMoreInstanceAndFinishedOnesAreCountedOff) {
  LoadFiles({Sine("a.wav", 0.5), Sine("b.wav", 0.5)});
  DoubleClickRow(1);
  DoubleClickRow(1);
  EXPECT_EQ(Instances(1), "2");
  EXPECT_EQ(Instances(0), "0");
  EXPECT_TRUE(Form->ListView1->item(1, 0)->isSelected());
  // Both end after half a second; the window hears of it from the sync
  // manager's thread and shows 0 again.
  EXPECT_TRUE(WaitFor([&] { return Instances(1) == "0"; }, 10000)) << Instances(1).toStdString();
  EXPECT_EQ(Emitters(1), 0);

  // What the device played: the two instances, begun together, as one
  // stretch of half a second of 6-channel 16-bit sound.
  QTest::qWait(400);  // the output runs ahead of the device by its buffer
  Form.reset();       // closes the device, so the file is complete
  const std::vector<uint8_t> Played = ReadBytes(getenv("SDL_DISKAUDIOFILE"));
  const size_t Frames = Played.size() / 12;
  size_t First = Frames, Last = 0;
  for (size_t f = 0; f < Frames; ++f) {
    int16_t Frame[6];
    std::memcpy(Frame, &Played[f * 12], 12);
    for (int16_t V : Frame)
      if (V != 0) {
        First = std::min(First, f);
        Last = f;
      }
  }
  ASSERT_LT(First, Frames) << "nothing was heard";
  EXPECT_NEAR(static_cast<double>(Last + 1 - First) / 44100.0, 0.5, 0.05);
}

TEST_F(Window, LoopedInstancesRepeatUntilLoopIsClearedOrTheListIsCleared) {
  LoadFiles({Sine("blip.wav", 0.1), Sine("blop.wav", 0.1)});
  Click(Form->CheckBox1);
  ASSERT_TRUE(Form->CheckBox1->isChecked());
  DoubleClickRow(0);
  DoubleClickRow(1);
  ASSERT_EQ(Instances(0), "1");
  QTest::qWait(800);  // several times the sound's length
  EXPECT_EQ(Instances(0), "1");
  EXPECT_EQ(Emitters(0), 1);
  {
    TQv3DAudioLockScope Scene(*Form->Audio3D);
    const TQv3DCustomEmitter* E = Form->List->Items(0)->Sound3D->Emitters->Items(0);
    EXPECT_GT(E->LoopBase, 0) << "the instance has not wrapped round";
  }

  // Without "Loop" the instance ends at its next pass over the end.
  Click(Form->CheckBox1);
  EXPECT_TRUE(WaitFor([&] { return Instances(0) == "0" && Instances(1) == "0"; }, 10000));

  Click(Form->CheckBox1);
  DoubleClickRow(0);
  QTest::qWait(300);
  EXPECT_EQ(Emitters(0), 1);
  Click(Form->Button4);
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  EXPECT_EQ(Form->List->Count(), 0);
  EXPECT_EQ(SoundsInScene(), 0);
  QTest::qWait(100);  // end notices still under way find nothing to touch
}

TEST_F(Window, ClearingWhileEndNoticesArriveFreesEverythingSafely) {
  // A sound of a few milliseconds ends in nearly every pass, so end
  // notices are queued and running while the list is cleared under them.
  Click(Form->CheckBox1);
  const QString Tick = Sine("tick.wav", 0.002), Tock = Sine("tock.wav", 0.002);
  for (int Round = 0; Round < 12; ++Round) {
    SCOPED_TRACE(Round);
    LoadFiles({Tick, Tock});
    for (int i = 0; i < 40; ++i) DoubleClickRow(i % 2);
    QTest::qWait(30);
    if (Round % 3 == 2) Click(Form->CheckBox1);  // notices now free their emitters, others keep them
    QTest::qWait(10);
    Click(Form->Button4);
    EXPECT_EQ(SoundsInScene(), 0);
    EXPECT_EQ(Form->ListView1->rowCount(), 0);
  }
  QTest::qWait(50);  // queued row updates for sounds that are gone change nothing
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
}

TEST_F(Window, SavedListLoadsBackWithTheSameRowsAndAppendsOnEveryLoad) {
  const QString One = Sine("one.wav", 1.0, 44100, 2), Short = Sine("short.wav", 0.3, 8000);
  LoadFiles({One, Short});
  DoubleClickRow(0);
  SaveList();
  ASSERT_TRUE(std::filesystem::exists(Dir + "/list.qcb"));
  const QStringList Names = Column(0), Lengths = Column(1);
  {
    // The same file as the sounds give when opened and prepared on this
    // thread, one after another, as the window once did.
    TQvCuebank Direct(Form->Audio3D.get());
    for (const QString& Path : {One, Short}) {
      TQvStaticSound* S = Direct.AddSound(QFileInfo(Path).fileName().toStdString());
      S->OpenFile(Path.toStdString());
      ASSERT_TRUE(S->Prepare());
    }
    Direct.SaveToFile(Dir + "/direct.qcb");
    EXPECT_EQ(ReadBytes(Dir + "/list.qcb"), ReadBytes(Dir + "/direct.qcb"));
  }

  Click(Form->Button4);
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  LoadList();
  EXPECT_EQ(Column(0), Names);
  EXPECT_EQ(Column(1), Lengths);
  EXPECT_EQ(Column(2), QStringList({"0", "0"}));

  LoadList();
  EXPECT_EQ(Column(0), Names + Names);
  EXPECT_EQ(Column(1), Lengths + Lengths);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();

  // A loaded sound plays like a decoded one.
  DoubleClickRow(3);
  EXPECT_EQ(Instances(3), "1");
  EXPECT_TRUE(WaitFor([&] { return Instances(3) == "0"; }, 10000));
}

TEST_F(Window, DoubleClickWithNothingSelectedDoesNothing) {
  LoadFiles({Sine("a.wav", 0.5)});
  Form->ListView1->clearSelection();
  QTableWidget* L = Form->ListView1;
  const QPoint Below(20, L->viewport()->height() - 10);  // under the only row
  ASSERT_EQ(L->itemAt(Below), nullptr);
  QTest::mouseDClick(L->viewport(), Qt::LeftButton, Qt::NoModifier, Below);
  EXPECT_TRUE(L->selectedItems().isEmpty());
  EXPECT_EQ(Emitters(0), 0);
  EXPECT_EQ(Instances(0), "0");
}

TEST_F(Window, ErrorsInHandlersAreReportedAndTheWindowGoesOn) {
  // A file that cannot be opened is one more file that cannot play: its
  // entry stays, marked with the reason, and the files after it load.
  LoadFiles({Sine("first.wav", 0.2)});
  const QString Missing = QString::fromStdString(Dir + "/missing.wav");
  LoadFiles({Missing, Sine("later.wav", 0.2)});
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  EXPECT_EQ(Column(0), QStringList({"first.wav", "missing.wav", "later.wav"}));
  EXPECT_EQ(Column(1)[1], "unreadable");
  EXPECT_TRUE(Form->ListView1->item(1, 1)->toolTip().contains(Missing))
      << Form->ListView1->item(1, 1)->toolTip().toStdString();
  EXPECT_TRUE(Form->Status->text().contains("missing.wav")) << Form->Status->text().toStdString();
  Click(Form->Button4);
  LoadFiles({Sine("first.wav", 0.2), Missing});

  // A list file of another kind: the store's own message with the file's
  // name, in a real box and in the status line.
  WriteBytes(Dir + "/list.qcb", "RIFF....WAVEfmt ");
  Form->ShowException = DefaultReport;
  QString BoxTitle, BoxText;
  QTimer Closer;
  QObject::connect(&Closer, &QTimer::timeout, [&] {
    if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      BoxTitle = Box->windowTitle();
      BoxText = Box->text();
      Box->accept();
    }
  });
  Closer.start(20);
  LoadList();
  EXPECT_TRUE(WaitFor([&] { return !BoxText.isEmpty(); }, 10000));
  Closer.stop();
  EXPECT_EQ(BoxText.toStdString(), "Cannot load the list " + Dir + "/list.qcb: " + SCrStoreChunkNotFound);
  EXPECT_EQ(BoxTitle, "Quenvo Cuebank Demo");
  EXPECT_EQ(Form->Status->text(), BoxText);

  // Still working: the next refresh shows the entry the failed load kept.
  LoadFiles({Sine("after.wav", 0.2)});
  EXPECT_EQ(Column(0), QStringList({"first.wav", "missing.wav", "after.wav"}));
  EXPECT_EQ(Column(1), QStringList({"0:00", "unreadable", "0:00"}));
  DoubleClickRow(2);
  EXPECT_EQ(Instances(2), "1");
}

TEST_F(Window, ScreenshotWithRows) {
  LoadFiles({Sine("two seconds.wav", 2.0, 44100, 2), Sine("quarter.wav", 0.25), Sine("tenth.wav", 0.1, 22050)});
  DoubleClickRow(0);
  const QPixmap Shot = Form->grab();
  EXPECT_EQ(Shot.size(), QSize(426, 484));
  const bool Bridge = std::string(CUEBANK_TEST_DRIVER) == "TQvWASAPIDriver";
  const std::string Path =
      std::string(QUENVO_TEST_TMP) + (Bridge ? "/cuebank_window_wasapi.png" : "/cuebank_window.png");
  ASSERT_TRUE(Shot.save(QString::fromStdString(Path), "PNG"));
  // The rows are drawn: the list's area is not one flat colour.
  const QImage Image = Shot.toImage();
  const QRect Rows = Form->ListView1->geometry().adjusted(2, 20, -2, 0);
  const QRgb First = Image.pixel(Rows.topLeft());
  bool Varied = false;
  for (int y = Rows.top(); y < Rows.top() + 60 && !Varied; ++y)
    for (int x = Rows.left(); x < Rows.left() + 200 && !Varied; ++x) Varied = Image.pixel(x, y) != First;
  EXPECT_TRUE(Varied);
}

TEST_F(Window, TabMovesThroughTheControlsInTheFormsOrderAndTheListFollowsTheWindowsSize) {
  Form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  Form->Button2->setFocus();
  QStringList Order;
  for (int i = 0; i < 7; ++i) {
    Order << QApplication::focusWidget()->objectName();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(Order, QStringList({"Button2", "Button1", "Button3", "ListView1", "Button4", "Button5", "CheckBox1"}));
  EXPECT_EQ(QApplication::focusWidget(), Form->Button2);

  // The status line under the list, one line above the bottom edge.
  EXPECT_EQ(Form->ListView1->geometry(), QRect(8, 62, 410, 393));
  EXPECT_EQ(Form->Status->geometry(), QRect(8, 459, 410, 17));
  const int NameWidth = Form->ListView1->columnWidth(0);
  EXPECT_GE(NameWidth, 200);
  Form->resize(600, 500);
  EXPECT_TRUE(WaitFor([&] { return Form->ListView1->geometry() == QRect(8, 62, 584, 409); }, 2000))
      << Form->ListView1->geometry().width() << "x" << Form->ListView1->geometry().height();
  // The name column takes what the wider window gives; the others keep theirs.
  EXPECT_TRUE(WaitFor([&] { return Form->ListView1->columnWidth(0) >= NameWidth + 170; }, 2000))
      << Form->ListView1->columnWidth(0);
  EXPECT_EQ(Form->ListView1->columnWidth(1), 75);
  EXPECT_EQ(Form->ListView1->columnWidth(2), 100);

  // The window shrinks no further than keeps every control whole.
  Form->resize(60, 60);
  EXPECT_TRUE(WaitFor([&] { return Form->size() == Form->minimumSize(); }, 2000))
      << Form->width() << "x" << Form->height();
  for (QWidget* W :
       std::initializer_list<QWidget*>{Form->Button2, Form->Button1, Form->Button3, Form->Button4, Form->Button5,
                                       Form->CheckBox1, Form->ComboBox1, Form->ListView1, Form->Status})
    EXPECT_TRUE(Form->rect().contains(W->geometry())) << W->objectName().toStdString();
  EXPECT_GE(Form->ListView1->height(), 100);
}

TEST_F(Window, WithoutAnOutputDeviceTheWindowSaysWhyAndStillLoadsAndSavesItsList) {
  // A list saved while there was an output.
  LoadFiles({Sine("one.wav", 1.0, 44100, 2), Sine("short.wav", 0.3, 8000)});
  SaveList();
  const std::vector<uint8_t> Saved = ReadBytes(Dir + "/list.qcb");
  ASSERT_FALSE(Saved.empty());
  const QStringList Names = Column(0), Lengths = Column(1);

  Form.reset();
  // SDL cannot start a driver of that name: no device at all.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  MakeForm();
  setenv("SDL_AUDIODRIVER", "disk", 1);
  // The same on both paths: the bridge's finds no endpoint to play on.
  EXPECT_EQ(Form->Audio->DriverName, CUEBANK_TEST_DRIVER);
  ASSERT_FALSE(Form->NoOutput.isEmpty());
  // The audio object's message when it found no device; the output's own
  // when the device was there but its stream did not open.
  const std::string Expected = Form->Audio->LastError().empty() ? SQvStreamDriverFailed : Form->Audio->LastError();
  ASSERT_FALSE(Expected.empty());
  EXPECT_FALSE(Form->Notice->isHidden());
  EXPECT_TRUE(Form->Notice->text().contains(QString::fromStdString(Expected))) << Form->Notice->text().toStdString();
  // Readable: as tall as its wrapped lines need, above the list.
  EXPECT_GE(Form->Notice->height(), Form->Notice->heightForWidth(Form->Notice->width()));
  EXPECT_LE(Form->Notice->geometry().bottom(), Form->ListView1->geometry().top());
  EXPECT_GT(Form->ListView1->height(), 100);

  // What needs an output is disabled; what works on the list itself is not.
  EXPECT_FALSE(Form->Button2->isEnabled());
  EXPECT_FALSE(Form->CheckBox1->isEnabled());
  EXPECT_FALSE(Form->ComboBox1->isEnabled());
  for (QAbstractButton* B : {Form->Button1, Form->Button3, Form->Button4, Form->Button5})
    EXPECT_TRUE(B->isEnabled()) << B->text().toStdString();
  const int Dialogs = DialogCalls;
  Click(Form->Button2);
  EXPECT_EQ(DialogCalls, Dialogs);

  LoadList();
  EXPECT_EQ(Column(0), Names);
  EXPECT_EQ(Column(1), Lengths);
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(Form->ListView1->item(r, 0)->icon().cacheKey(), Form->ImageList1Unplayable.cacheKey()) << r;
    EXPECT_FALSE(Form->ListView1->item(r, 1)->toolTip().isEmpty()) << r;
  }
  DoubleClickRow(0);
  ASSERT_EQ(Notices.size(), 1);
  EXPECT_TRUE(Notices[0].contains("one.wav")) << Notices[0].toStdString();
  // Saved again, sample for sample the same file.
  std::filesystem::remove(Dir + "/list.qcb");
  SaveList();
  EXPECT_EQ(ReadBytes(Dir + "/list.qcb"), Saved);
  Click(Form->Button4);
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
}

TEST_F(Window, LoadingALongFileOrListKeepsTheWindowAnsweringAndEndsWithTheSameRow) {
  const QString Long = LongFlac();
  const QString Name = QFileInfo(Long).fileName();
  Chosen = {Long};
  // While it loads: a busy cursor and a progress bar that moves.
  bool SawBusy = false;
  int MaxProgress = 0;
  QTimer Watch;
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    if (!Form->Loading()) return;
    SawBusy = SawBusy || (Form->cursor().shape() == Qt::BusyCursor && !Form->Progress->isHidden());
    if (Form->Progress->value() < 1000) MaxProgress = std::max(MaxProgress, Form->Progress->value());
  });
  Watch.start(20);
  const TGaps File = MeasureGaps([&] { Click(Form->Button2); }, [&] { return !Form->Loading(); }, 180000);
  Watch.stop();
  std::cout << "[ figures ] " << LongFlacBytes / 1000000 << " MB decoded: loaded in " << File.Total
            << " ms, longest event-loop gap " << File.Longest << " ms" << std::endl;
  EXPECT_LT(File.Longest, GapBoundMs);
  EXPECT_TRUE(SawBusy);
  EXPECT_GT(MaxProgress, 0);
  EXPECT_TRUE(Form->Progress->isHidden());
  EXPECT_NE(Form->cursor().shape(), Qt::BusyCursor);
  // The row "Load..." always gave this file.
  EXPECT_EQ(Column(0), QStringList({Name}));
  EXPECT_EQ(Column(1), QStringList({LongLength}));
  EXPECT_EQ(Column(2), QStringList({"0"}));
  ASSERT_EQ(Form->List->Count(), 1);
  ASSERT_NE(Form->List->Items(0)->Sound3D, nullptr);
  EXPECT_EQ(Form->List->Items(0)->Samples->Size(), LongFlacBytes);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();

  // The same through the list file.
  SaveList();
  Click(Form->Button4);
  const TGaps List = MeasureGaps([&] { Click(Form->Button3); }, [&] { return !Form->Loading(); }, 180000);
  std::cout << "[ figures ] list of " << LongFlacBytes / 1000000 << " MB: loaded in " << List.Total
            << " ms, longest event-loop gap " << List.Longest << " ms" << std::endl;
  EXPECT_LT(List.Longest, GapBoundMs);
  EXPECT_EQ(Column(0), QStringList({Name}));
  EXPECT_EQ(Column(1), QStringList({LongLength}));
  ASSERT_EQ(Form->List->Count(), 1);
  ASSERT_NE(Form->List->Items(0)->Sound3D, nullptr);
  EXPECT_EQ(Form->List->Items(0)->Samples->Size(), LongFlacBytes);
  DoubleClickRow(0);
  EXPECT_EQ(Instances(0), "1");

  // Closing the window while the list loads: the address-sanitizer build's
  // leak check at exit finds anything left behind.
  Click(Form->Button4);
  Click(Form->Button3);
  ASSERT_TRUE(WaitFor([&] { return Form->Loader->Progress().Fraction > 0.05; }, 60000));
  Form.reset();
}

// "Save list" writes on the loader's thread: the window answers clicks all
// through a save of hundreds of megabytes, shows its progress, and says in
// the status line when it is done. The list saved is the list as it was
// when asked, even when it is cleared meanwhile.
TEST_F(Window, SavingALargeListKeepsTheWindowAnsweringAndSaysWhenItIsDone) {
  LoadFiles({LongFlac(), Sine("short.wav", 0.2)});
  ASSERT_EQ(Form->List->Count(), 2);
  Form->List->SaveToFile(Dir + "/direct.qcb");  // the same list, saved on this thread
  bool SawSaving = false, Cleared = false;
  int Clicks = 0;
  QTimer Clicker;
  QObject::connect(&Clicker, &QTimer::timeout, [&] {
    if (!Form->Loading()) return;
    SawSaving = SawSaving || (!Form->Progress->isHidden() && Form->Progress->format().startsWith("Saving list.qcb"));
    // A user clicking about: rows, the Loop box, and once the list cleared.
    if (Form->ListView1->rowCount() > 0) {
      QTableWidget* L = Form->ListView1;
      QTest::mouseClick(L->viewport(), Qt::LeftButton, Qt::NoModifier,
                        L->visualItemRect(L->item(Clicks % 2, 0)).center());
    }
    Click(Form->CheckBox1);
    if (++Clicks == 10 && !Cleared) {
      Click(Form->Button4);
      Cleared = true;
    }
  });
  Clicker.start(10);
  const TGaps Save = MeasureGaps([&] { Click(Form->Button1); }, [&] { return !Form->Loading(); }, 120000);
  Clicker.stop();
  std::cout << "[ figures ] saving a list of " << LongFlacBytes / 1000000 << " MB: " << Save.Total
            << " ms, longest event-loop gap " << Save.Longest << " ms, " << Clicks << " clicks answered" << std::endl;
  EXPECT_LT(Save.Longest, GapBoundMs);
  EXPECT_TRUE(SawSaving);
  EXPECT_GT(Clicks, 10);
  EXPECT_TRUE(Cleared);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  EXPECT_EQ(Form->Status->text(), "Saved 2 sounds to list.qcb.");
  // The bar goes at the progress timer's next look once the loader is idle.
  EXPECT_TRUE(WaitFor([&] { return Form->Progress->isHidden(); }, 2000));
  EXPECT_EQ(std::system(("cmp -s " + Dir + "/list.qcb " + Dir + "/direct.qcb").c_str()), 0)
      << "the list saved is not the list as it was when asked";
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
}

TEST_F(Window, ClearOrLoadListWhileLoadingGivesUpWhatIsStillLoading) {
  LoadFiles({Sine("a.wav", 0.2), Sine("b.wav", 0.3)});
  SaveList();
  Click(Form->Button4);
  const QString Long = LongFlac(), First = Sine("first.wav", 0.1), After = Sine("after.wav", 0.1);
  struct {
    const char* What;
    QAbstractButton* Button;
    QStringList Rows;
  } Cases[] = {
      {"Clear list", Form->Button4, {}},
      {"Load list", Form->Button3, {"first.wav", "a.wav", "b.wav"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Under way: the first file is in, the long one is being decoded. On a
    // busy machine the window may not look before the decode is nearly
    // done; then the load is cleared and tried again.
    bool MidWay = false;
    for (int Attempt = 0; Attempt < 5 && !MidWay; ++Attempt) {
      if (Attempt > 0) {
        WaitLoaded();
        Click(Form->Button4);
      }
      Chosen = {First, Long, After};
      Click(Form->Button2);
      ASSERT_TRUE(WaitFor(
          [&] {
            const TLoadProgress P = Form->Loader->Progress();
            return P.TasksDone == 1 && P.Fraction > 0.05;
          },
          60000));
      MidWay = Form->Loader->Progress().Fraction < 0.9;
    }
    ASSERT_TRUE(MidWay) << "the long file was never seen half-way through its decode";
    Click(Case.Button);
    WaitLoaded();
    // Nothing of what was given up is left: not in the list, not in the
    // scene, no row; the file after it was never loaded.
    EXPECT_EQ(Column(0), Case.Rows);
    EXPECT_EQ(Form->List->Count(), Case.Rows.size());
    EXPECT_EQ(SoundsInScene(), Case.Rows.size());
    EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
    Click(Form->Button4);
  }

  // Closing the window in the middle of a decode.
  Chosen = {Long};
  Click(Form->Button2);
  ASSERT_TRUE(WaitFor([&] { return Form->Loader->Progress().Fraction > 0.05; }, 60000));
  Form.reset();
}

// A tmpfs of a few pages mounted over a folder of the test, unmounted when
// the test ends. Root only.
class TSmallFileSystem {
public:
  explicit TSmallFileSystem(const std::string& Folder) : Folder_(Folder) {
    std::filesystem::create_directory(Folder);
    Mounted_ = ::mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
    if (!Mounted_) Error_ = errno;
  }
  ~TSmallFileSystem() {
    if (Mounted_) ::umount2(Folder_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return Mounted_; }
  int Error() const { return Error_; }
  bool MakeReadOnly() {
    return ::mount(nullptr, Folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

private:
  std::string Folder_;
  bool Mounted_ = false;
  int Error_ = 0;
};

TEST_F(Window, SaveOntoAFullOrReadOnlyFileSystemSaysWhereAndWhyAndKeepsTheOldList) {
  const std::string Small = Dir + "/small";
  TSmallFileSystem Fs(Small);
  if (!Fs.Mounted() && geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ASSERT_TRUE(Fs.Mounted()) << "cannot mount a tmpfs: " << std::strerror(Fs.Error());
  std::filesystem::current_path(Small);
  const std::string Target = (std::filesystem::current_path() / "list.qcb").string();

  LoadFiles({Sine("short.wav", 0.2, 8000)});
  SaveList();
  const std::vector<uint8_t> Before = ReadBytes(Target);
  ASSERT_FALSE(Before.empty());
  ASSERT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();

  // Two seconds of stereo: 705,600 bytes of samples, more than it holds.
  LoadFiles({Sine("long.wav", 2.0, 44100, 2)});
  SaveList();
  ASSERT_EQ(Reports.size(), 1);
  EXPECT_TRUE(Reports[0].contains(QString::fromStdString(Target))) << Reports[0].toStdString();
  EXPECT_TRUE(Reports[0].contains("No space left on device")) << Reports[0].toStdString();
  EXPECT_EQ(ReadBytes(Target), Before);
  EXPECT_EQ(FolderEntries(Small), std::vector<std::string>({"list.qcb"}));

  ASSERT_TRUE(Fs.MakeReadOnly()) << std::strerror(errno);
  Click(Form->Button4);
  LoadFiles({Sine("tiny.wav", 0.01, 8000)});
  SaveList();
  ASSERT_EQ(Reports.size(), 2);
  EXPECT_TRUE(Reports[1].contains(QString::fromStdString(Target))) << Reports[1].toStdString();
  EXPECT_TRUE(Reports[1].contains("Read-only file system")) << Reports[1].toStdString();
  EXPECT_EQ(ReadBytes(Target), Before);
  std::filesystem::current_path(Dir);
}

TEST_F(Window, SaveRemovesOnlyTemporaryFilesOfThisListWhoseSaveDied) {
  // A process id that no process has now.
  const pid_t Gone = fork();
  ASSERT_GE(Gone, 0);
  if (Gone == 0) _exit(0);
  ASSERT_EQ(waitpid(Gone, nullptr, 0), Gone);
  const std::string D = std::to_string(Gone), Own = std::to_string(getpid()), Live = std::to_string(getppid());
  const struct {
    std::string Name;
    bool Removed;
  } Cases[] = {
      {"list.qcb." + D + ".0.tmp", true},     {"list.qcb." + D + ".17.tmp", true},
      {"list.qcb." + Live + ".3.tmp", false},  // its process still runs
      {"list.qcb." + Own + ".99.tmp", false},  // this process's own
      {"list.qcb." + D + ".tmp", false},      {"list.qcb." + D + ".x.tmp", false},
      {"list.qcb.+" + D + ".1.tmp", false},   {"list.qcb." + D + ".1.tmp.keep", false},
      {"list.qcbx." + D + ".1.tmp", false},   {"other.qcb." + D + ".1.tmp", false},
  };
  for (const auto& Case : Cases) WriteBytes(Dir + "/" + Case.Name, "half a list");
  // Only files: a folder of that name stays.
  const std::string Folder = Dir + "/list.qcb." + D + ".5.tmp";
  std::filesystem::create_directory(Folder);

  LoadFiles({Sine("a.wav", 0.1)});
  SaveList();
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  EXPECT_TRUE(std::filesystem::exists(Dir + "/list.qcb"));
  for (const auto& Case : Cases) EXPECT_EQ(std::filesystem::exists(Dir + "/" + Case.Name), !Case.Removed) << Case.Name;
  EXPECT_TRUE(std::filesystem::is_directory(Folder));
}

// A row's "Room" box is the check in its name cell, its preset chosen while
// it is selected; both outlive rebuilt rows and go with Clear list. Each
// preset has one slot, shared by every instance started in it; a streamed
// row sends as a loaded one does, a stereo one plays without its room.
TEST_F(Window, ARowsRoomSendsItsNewInstancesToAReverbOfItsPreset) {
  const int64_t Frames = int64_t{TQvStaticSound::MaxFrames} + 44100;
  const std::string Hour = Dir + "/hour.wav";
  WriteBytes(Hour, Wave(1, 1, 44100, 8, "", Frames));
  std::filesystem::resize_file(Hour, 44 + Frames);
  LoadFiles(
      {Sine("dry.wav", 2.0), Sine("wet.wav", 2.0), Sine("stereo.wav", 2.0, 44100, 2), QString::fromStdString(Hour)});
  ASSERT_EQ(Form->ListView1->rowCount(), 4);
  QTableWidget* L = Form->ListView1;
  QComboBox* Room = Form->ComboBox1;
  ASSERT_EQ(Room->count(), Qv3DReverbPresetCount());
  const auto Choose = [&](int Row, const char* Preset) {
    L->setCurrentCell(Row, 0);
    EXPECT_TRUE(Room->isEnabled());
    Room->setCurrentIndex(Room->findText(Preset));
    L->item(Row, 0)->setCheckState(Qt::Checked);
  };
  Choose(1, "CONCERTHALL");
  Choose(2, "CAVE");
  Choose(3, "CAVE");
  EXPECT_FALSE(Form->RoomChecked(0));
  EXPECT_EQ(Form->RoomPreset(0), 0);
  L->setCurrentCell(0, 0);
  EXPECT_EQ(Room->currentText(), "GENERIC");
  Form->RefreshList();
  EXPECT_TRUE(Form->RoomChecked(1));
  EXPECT_EQ(L->item(1, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(L->item(0, 0)->checkState(), Qt::Unchecked);
  L->setCurrentCell(1, 0);
  EXPECT_EQ(Room->currentText(), "CONCERTHALL");

  DoubleClickRow(0);
  DoubleClickRow(1);
  DoubleClickRow(1);
  DoubleClickRow(2);
  EXPECT_TRUE(Form->Status->text().contains("stereo.wav")) << Form->Status->text().toStdString();
  EXPECT_TRUE(Form->Status->text().contains("without its room")) << Form->Status->text().toStdString();
  QTest::keyClick(L, Qt::Key_Down);
  QTest::keyClick(L, Qt::Key_Return);  // the streamed row
  EXPECT_EQ(Column(2), QStringList({"1", "2", "1", "1"}));
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  const TQv3DEffectSlot *Hall, *Cave;
  {
    TQv3DAudioLockScope Scene(*Form->Audio3D);
    // One slot a preset, made as it is first heard: the stereo row made none.
    ASSERT_EQ(Form->Audio3D->Renderer->Effects->Count(), 2);
    Hall = Form->Audio3D->Renderer->Effects->Find(1);
    Cave = Form->Audio3D->Renderer->Effects->Find(2);
  }
  ASSERT_NE(Hall, nullptr);
  ASSERT_NE(Cave, nullptr);
  EXPECT_FLOAT_EQ(Hall->Reverb.Target().DecayTime, Qv3DFindReverbPreset("CONCERTHALL")->Params.DecayTime);
  EXPECT_FLOAT_EQ(Cave->Reverb.Target().DecayTime, Qv3DFindReverbPreset("CAVE")->Params.DecayTime);
  // Every send of the ticked rows is heard: a pass ran it at a level above
  // zero, and the hall's reverb took the sine in.
  const auto Heard = [](const TQv3DCustomSound* S, const TQv3DEffectSlot* Slot) {
    for (int32_t i = 0; i < S->Emitters->Count(); ++i) {
      const TQv3DSend* Send = S->Emitters->Items(i)->Sends.Find(Slot);
      if (Send == nullptr || !Send->Started || !(Send->Last > 0.0f)) return false;
    }
    return S->Emitters->Count() > 0;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        TQv3DAudioLockScope Scene(*Form->Audio3D);
        const TQv3DCustomSound* Stream = nullptr;
        for (int32_t i = 0; i < Form->Audio3D->Renderer->Sounds->Count(); ++i)
          if (dynamic_cast<const TQv3DStreamSound*>(Form->Audio3D->Renderer->Sounds->Items(i)))
            Stream = Form->Audio3D->Renderer->Sounds->Items(i);
        return Stream != nullptr && Heard(Form->List->Items(1)->Sound3D, Hall) && Heard(Stream, Cave) &&
               !Hall->Reverb.Silent();
      },
      5000));
  {
    TQv3DAudioLockScope Scene(*Form->Audio3D);
    for (const int Row : {0, 2}) {
      const TQv3DStaticSound* S = Form->List->Items(Row)->Sound3D;
      ASSERT_EQ(S->Emitters->Count(), 1) << Row;
      EXPECT_FALSE(S->Emitters->Items(0)->Sends.Any()) << Row;
    }
  }

  // Clear list forgets the boxes, whatever address a new sound takes.
  Click(Form->Button4);
  LoadFiles({Sine("after.wav", 0.1)});
  EXPECT_FALSE(Form->RoomChecked(0));
  EXPECT_EQ(Form->RoomPreset(0), 0);
  EXPECT_EQ(L->item(0, 0)->checkState(), Qt::Unchecked);
}

TEST(LengthCell, MinutesAndSecondsAndHoursFromAnHourOn) {
  struct {
    int32_t Ms;
    const char* Text;
  } Cases[] = {
      {0, "0:00"},
      {-1, "0:00"},
      {499, "0:00"},
      {500, "0:01"},
      {2000, "0:02"},
      {59499, "0:59"},
      {59500, "1:00"},
      {61000, "1:01"},
      {2400000, "40:00"},
      {3599499, "59:59"},
      {3599500, "1:00:00"},
      {3661000, "1:01:01"},
      {36000000, "10:00:00"},
      {INT32_MAX, "596:31:24"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(FormatLength(Case.Ms).toStdString(), Case.Text) << Case.Ms;
}

TEST(LengthCell, ExactSecondsInTheTooltipWithTheLocalesSeparator) {
  const QLocale C(QLocale::C), German(QLocale::German, QLocale::Germany);
  struct {
    int32_t Ms;
    const QLocale& Locale;
    const char* Text;
  } Cases[] = {
      {2000, C, "2.00 s"},
      {250, C, "0.25 s"},
      {0, C, "0.00 s"},
      {-1, C, "0.00 s"},
      {1005, C, "1.01 s"},
      {1004, C, "1.00 s"},
      {59999, C, "60.00 s"},
      {1234567, C, "1234.57 s"},
      {2000, German, "2,00 s"},
      {1234567, German, "1234,57 s"},
      {INT32_MAX, C, "2147483.65 s"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(FormatSeconds(Case.Ms, Case.Locale).toStdString(), Case.Text) << Case.Ms;
}

}  // namespace

// Qt comes without ThreadSanitizer instrumentation: its image-conversion
// thread pool hands work over through futexes the sanitizer cannot see, and
// its allocations (and those of GLib, its event dispatcher) then look like
// races. Calls made from inside Qt's own
// libraries are left out; every access made by the engine and the window
// is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}

int main(int argc, char** argv) {
  // The window needs no display, and the sound goes to a file, paced in
  // real time like a device.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lengths are shown with the system locale's separator; the rows checked
  // here are written with a point.
  setenv("LC_ALL", "C", 1);
  const std::string DiskFile = std::string(QUENVO_TEST_TMP) + "/disk-" + std::to_string(getpid()) + ".raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", DiskFile.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int Result;
  {
    const auto Units = StartCuebankUnits();
    QApplication Application(argc, argv);
    QApplication::setApplicationDisplayName("Quenvo Cuebank Demo");
    Result = RUN_ALL_TESTS();
  }
  std::filesystem::remove(DiskFile);
  std::filesystem::remove(LongFlacPath());
  return Result;
}

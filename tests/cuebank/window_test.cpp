// The cuebank window driven as a user would: Qt's offscreen platform, QTest
// clicks, real WAV files from sox, the engine's whole output chain playing
// into SDL's disk driver. The file dialog is replaced by a list of paths.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../soundlist/SoundListTestUtil.h"
#include "CuebankUnits.h"
#include "Main.h"
#include "foundation/CrMessages.h"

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
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }

  QString Sine(const std::string& Name, double Seconds, int Rate = 44100, int Channels = 1, int Bits = 16) {
    const std::string Path = Dir + "/" + Name;
    EXPECT_TRUE(SoxSine(Path, Seconds, Rate, Channels, Bits));
    return QString::fromStdString(Path);
  }
  void Click(QAbstractButton* B) { QTest::mouseClick(B, Qt::LeftButton); }
  void LoadFiles(const QStringList& Files) {
    Chosen = Files;
    Click(Form->Button2);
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
};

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
  EXPECT_EQ(Column(1), QStringList({"2.00s", "0.25s", "0.00s"}));
  EXPECT_EQ(Column(2), QStringList({"0", "0", "0"}));
  for (int r = 0; r < 3; ++r) EXPECT_FALSE(Form->ListView1->item(r, 0)->icon().isNull()) << r;
  // A file no decoder takes stays as an entry without samples or length.
  ASSERT_EQ(Form->List->Count(), 3);
  EXPECT_EQ(Form->List->Items(2)->Sound3D, nullptr);
  EXPECT_EQ(Form->List->Items(2)->GetLength(), -1);

  // A cancelled dialog adds nothing.
  LoadFiles({});
  EXPECT_EQ(DialogCalls, 2);
  EXPECT_EQ(Form->ListView1->rowCount(), 3);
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
  LoadFiles({Sine("one.wav", 1.0, 44100, 2), Sine("short.wav", 0.3, 8000)});
  DoubleClickRow(0);
  Click(Form->Button1);
  ASSERT_TRUE(std::filesystem::exists(Dir + "/list.qcb"));
  const QStringList Names = Column(0), Lengths = Column(1);

  Click(Form->Button4);
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  Click(Form->Button3);
  EXPECT_EQ(Column(0), Names);
  EXPECT_EQ(Column(1), Lengths);
  EXPECT_EQ(Column(2), QStringList({"0", "0"}));

  Click(Form->Button3);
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
  // A file that cannot be opened ends "Load...": its entry stays, later
  // files are not added, and the rows are not rebuilt.
  LoadFiles({Sine("first.wav", 0.2)});
  const QString Missing = QString::fromStdString(Dir + "/missing.wav");
  LoadFiles({Missing, Sine("later.wav", 0.2)});
  ASSERT_EQ(Reports.size(), 1);
  EXPECT_TRUE(Reports[0].contains(Missing)) << Reports[0].toStdString();
  EXPECT_EQ(Form->List->Count(), 2);
  EXPECT_EQ(Column(0), QStringList({"first.wav"}));

  // A list file of another kind: the store's own message, in a real box.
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
  Click(Form->Button3);
  Closer.stop();
  EXPECT_EQ(BoxText.toStdString(), SCrStoreChunkNotFound);
  EXPECT_EQ(BoxTitle, "Quenvo Cuebank Demo");

  // Still working: the next refresh shows the entry the failed load kept.
  LoadFiles({Sine("after.wav", 0.2)});
  EXPECT_EQ(Column(0), QStringList({"first.wav", "missing.wav", "after.wav"}));
  EXPECT_EQ(Column(1), QStringList({"0.20s", "0.00s", "0.20s"}));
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
  for (int i = 0; i < 6; ++i) {
    Order << QApplication::focusWidget()->objectName();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(Order, QStringList({"Button2", "Button1", "Button3", "ListView1", "Button4", "CheckBox1"}));
  EXPECT_EQ(QApplication::focusWidget(), Form->Button2);

  EXPECT_EQ(Form->ListView1->geometry(), QRect(8, 62, 410, 414));
  Form->resize(600, 500);
  EXPECT_TRUE(WaitFor([&] { return Form->ListView1->geometry() == QRect(8, 62, 584, 430); }, 2000))
      << Form->ListView1->geometry().width() << "x" << Form->ListView1->geometry().height();
}

TEST_F(Window, WithoutAnOutputDeviceTheListStaysEmptyAndTheButtonsDoNothing) {
  Form.reset();
  // SDL cannot start a driver of that name: no device at all.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  MakeForm();
  setenv("SDL_AUDIODRIVER", "disk", 1);
  // Either the driver finds no device or its stream cannot open: no list.
  EXPECT_EQ(Form->List, nullptr);

  WriteBytes(Dir + "/list.qcb", "RIFF....WAVEfmt ");
  Chosen = {Sine("a.wav", 0.2)};
  for (QAbstractButton* B : {Form->Button2, Form->Button1, Form->Button3, Form->Button4}) Click(B);
  QTest::mouseDClick(Form->ListView1->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_EQ(DialogCalls, 0);
  EXPECT_TRUE(Reports.isEmpty()) << Reports.join("\n").toStdString();
  EXPECT_EQ(Form->ListView1->rowCount(), 0);
  EXPECT_EQ(ReadBytes(Dir + "/list.qcb").size(), 16u);
}

TEST(LengthCell, TwoDecimalsWithTheLocalesSeparator) {
  const QLocale C(QLocale::C), German(QLocale::German, QLocale::Germany);
  struct {
    int32_t Ms;
    const QLocale& Locale;
    const char* Text;
  } Cases[] = {
      {2000, C, "2.00s"},
      {250, C, "0.25s"},
      {0, C, "0.00s"},
      {-1, C, "0.00s"},
      {1005, C, "1.01s"},
      {1004, C, "1.00s"},
      {59999, C, "60.00s"},
      {1234567, C, "1234.57s"},
      {2000, German, "2,00s"},
      {1234567, German, "1234,57s"},
      {INT32_MAX, C, "2147483.65s"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(FormatLength(Case.Ms, Case.Locale).toStdString(), Case.Text) << Case.Ms;
}

}  // namespace

// Qt comes without ThreadSanitizer instrumentation: its image-conversion
// thread pool hands work over through futexes the sanitizer cannot see, and
// its allocations then look like races. Calls made from inside Qt's own
// libraries are left out; every access made by the engine and the window
// is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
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
  return Result;
}

// How long the cuebank window takes to load a long file, to save a list
// holding it and to load that list, and how long its event loop goes
// unanswered meanwhile, against the
// same work done in the window's handler itself (as the window did before
// its loader thread took the work), in the same run.
//
//   bench_cuebank_load [--file PATH] [--rounds N] [--entries N]
//
// Without --file, ten minutes of stereo FLAC are made with sox (211 MB once
// decoded). With --entries, a list of that many short sounds is loaded too.
// Qt's offscreen platform, sound to SDL's disk driver.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CuebankUnits.h"
#include "Main.h"
#include "platform/Classes.h"

namespace {

struct TRun {
  qint64 Total = 0;    // ms from the click to the row
  qint64 Longest = 0;  // ms, longest stretch without a timer tick
};

// Runs Start on the window's thread and turns the event loop until Done,
// timing both and the longest gap between ticks of a 5 ms timer.
TRun Measure(const std::function<void()>& Start, const std::function<bool()>& Done) {
  TRun R;
  QElapsedTimer Clock, Since;
  QTimer Tick;
  Tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&Tick, &QTimer::timeout, [&] { R.Longest = std::max(R.Longest, Since.restart()); });
  Tick.start(5);
  Clock.start();
  Since.start();
  Start();
  R.Longest = std::max(R.Longest, Since.elapsed());
  while (!Done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  R.Longest = std::max(R.Longest, Since.elapsed());
  R.Total = Clock.elapsed();
  return R;
}

qint64 Median(std::vector<qint64> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

void Report(const char* What, const std::vector<TRun>& Inline, const std::vector<TRun>& Window) {
  std::vector<qint64> IT, IG, WT, WG;
  for (const TRun& R : Inline) {
    IT.push_back(R.Total);
    IG.push_back(R.Longest);
  }
  for (const TRun& R : Window) {
    WT.push_back(R.Total);
    WG.push_back(R.Longest);
  }
  const double Ratio = static_cast<double>(Median(WT)) / static_cast<double>(std::max<qint64>(1, Median(IT)));
  std::printf(
      "%-5s in the handler: %6lld ms, loop stopped %6lld ms | loader thread: %6lld ms, longest gap %4lld ms"
      " | time ratio %.2f, gap ratio %.3f\n",
      What, static_cast<long long>(Median(IT)), static_cast<long long>(Median(IG)), static_cast<long long>(Median(WT)),
      static_cast<long long>(Median(WG)), Ratio,
      static_cast<double>(Median(WG)) / static_cast<double>(std::max<qint64>(1, Median(IG))));
}

}  // namespace

int main(int argc, char** argv) {
  std::string File;
  int Rounds = 3;
  int Entries = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc)
      File = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      Rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc)
      Entries = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--file PATH] [--rounds N] [--entries N]\n", argv[0]);
      return 2;
    }
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);

  char Pattern[] = "/tmp/cuebank-load.XXXXXX";
  const char* Dir = mkdtemp(Pattern);
  if (Dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path Work(Dir);
  if (File.empty()) {
    File = (Work / "long.flac").string();
    const std::string Cmd = "sox -n -r 44100 -c 2 -b 16 '" + File + "' synth 600 sine 440 vol 0.5";
    if (std::system(Cmd.c_str()) != 0) {
      std::fprintf(stderr, "sox failed\n");
      return 1;
    }
  }
  File = std::filesystem::absolute(File).string();
  std::filesystem::current_path(Work);  // where list.qcb goes

  int Result = 0;
  {
    const auto Units = StartCuebankUnits();
    QApplication Application(argc, argv);
    TForm1 Form;
    Form.ShowException = [&](QWidget*, const QString& Message) {
      std::fprintf(stderr, "error: %s\n", Message.toUtf8().constData());
      Result = 1;
    };
    Form.OpenDialog1Execute = [&](QWidget*) { return QStringList{QString::fromStdString(File)}; };
    Form.show();
    if (!Form.NoOutput.isEmpty()) {
      std::fprintf(stderr, "no output: %s\n", Form.NoOutput.toUtf8().constData());
      return 1;
    }
    const std::string Name = QFileInfo(QString::fromStdString(File)).fileName().toStdString();
    std::vector<TRun> FileInline, FileWindow, SaveInline, SaveWindow, ListInline, ListWindow;
    for (int Round = 0; Round < Rounds && Result == 0; ++Round) {
      FileInline.push_back(Measure(
          [&] {
            TQvStaticSound* S = Form.List->AddSound(Name);
            S->OpenFile(File);
            (void)S->Prepare();
            Form.RefreshList();
          },
          [] { return true; }));
      Form.Button4Click();
      FileWindow.push_back(Measure([&] { Form.Button2Click(); }, [&] { return !Form.Loading(); }));
      // Saving the list: written in the handler as the window once did, and
      // on the loader's thread as "Save list" does now.
      SaveInline.push_back(Measure([&] { Form.List->SaveToFile(TForm1::ListFileName); }, [] { return true; }));
      SaveWindow.push_back(Measure([&] { Form.Button1Click(); }, [&] { return !Form.Loading(); }));
      Form.Button4Click();
      ListInline.push_back(Measure(
          [&] {
            Form.List->LoadFromFile(TForm1::ListFileName);
            Form.RefreshList();
          },
          [] { return true; }));
      Form.Button4Click();
      ListWindow.push_back(Measure([&] { Form.Button3Click(); }, [&] { return !Form.Loading(); }));
      Form.Button4Click();
    }
    if (Result == 0) {
      std::printf("%s, %d rounds, medians\n", File.c_str(), Rounds);
      Report("file", FileInline, FileWindow);
      Report("save", SaveInline, SaveWindow);
      Report("list", ListInline, ListWindow);
    }
    if (Result == 0 && Entries > 0) {
      // One sound of 10 ms stored Entries times.
      const std::string Tick = (Work / "tick.wav").string();
      const std::string Cmd = "sox -n -r 44100 -c 1 -b 16 '" + Tick + "' synth 0.01 sine 440";
      if (std::system(Cmd.c_str()) != 0) return 1;
      TQvStaticSound* S = Form.List->AddSound("tick.wav");
      S->OpenFile(Tick);
      (void)S->Prepare();
      {
        const std::unique_ptr<TCrStoreNode> Root = Form.List->SaveToNode();
        for (int i = 1; i < Entries; ++i) S->SaveToNode(*Root);
        TFileStream Out(TForm1::ListFileName, fmCreate);
        Root->SaveToStream(Out);
      }
      Form.Button4Click();
      std::vector<TRun> ManyInline, ManyWindow;
      for (int Round = 0; Round < Rounds; ++Round) {
        ManyInline.push_back(Measure(
            [&] {
              Form.List->LoadFromFile(TForm1::ListFileName);
              Form.RefreshList();
            },
            [] { return true; }));
        Form.Button4Click();
        ManyWindow.push_back(Measure([&] { Form.Button3Click(); }, [&] { return !Form.Loading(); }));
        Form.Button4Click();
      }
      std::printf("list of %d entries:\n", Entries);
      Report("many", ManyInline, ManyWindow);
    }
  }
  std::filesystem::remove_all(Work);
  return Result;
}

#pragma once
// The main window of cuebank: a list of sound files with their length and
// the number of instances playing, buttons to load files, to save, load and
// clear the whole list and to stop the selected rows, a "Loop" box for
// sounds started from then on, and a status line under the list.
// Enter (or a double click) plays the selected rows, Space stops them.
// Each row has a "Room" box (the check in its name cell) and a reverb
// preset (shown for the current row in the chooser on the Loop box's line,
// and chosen there for the selected rows): an instance started while the
// box is ticked sends to a reverb slot of that preset (one slot per preset,
// made the first time it is heard); mono sounds only, as every send,
// streamed ones too.
//
// Threads: everything here runs on the window's thread except
// EmitterFinished, which the sync manager's thread calls, and the loader
// (SoundLoader.h), which decodes and saves on a thread of its own; neither
// touches a control or the list, and both hand their results to the window's thread
// as a queued call.
#include <QIcon>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/QvAudio.h"
#include "scene3d/Qv3DAudio.h"
#include "scene3d/Qv3DStreamSound.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;
class QLocale;
class TSoundLoader;
class TQv3DEffectSlot;

// The "Length" cell: milliseconds as m:ss, h:mm:ss from an hour on, rounded
// to the nearest second (half up). Negative values count as zero.
QString FormatLength(int32_t Milliseconds);
// The exact length in its tooltip: seconds with the pattern "#0.00" (at
// least one digit before and exactly two after the locale's decimal
// separator, rounded half away from zero) followed by " s". A value that
// rounds to zero carries no sign.
QString FormatSeconds(int32_t Milliseconds, const QLocale& Locale);

class TForm1 : public QWidget {
  Q_OBJECT

public:
  // Builds the form, then runs FormCreate.
  explicit TForm1(QWidget* Parent = nullptr);
  // Runs FormDestroy.
  ~TForm1() override;

  // The form's parts.
  QPushButton* Button2;  // "Load..."
  QPushButton* Button1;  // "Save list"
  QPushButton* Button3;  // "Load list"
  QPushButton* Button4;  // "Clear list"
  QPushButton* Button5;  // "Stop"
  QCheckBox* CheckBox1;  // "Loop"
  QComboBox* ComboBox1;  // the room preset of the selected rows
  QTableWidget* ListView1;
  QIcon ImageList1;            // image 0, at the start of every row
  QIcon ImageList1Unplayable;  // image 1, for a row whose sound cannot play
  // Shown while the loader works: the running file and how far it got.
  QProgressBar* Progress;
  // Shown above the list when there is no audio output, with the reason.
  QLabel* Notice;
  // The line under the list: the last thing the window has to say (a
  // file that cannot play and why, a save that went well, an error).
  QLabel* Status;

  // The file-open dialog of "Load...": several files, no filter, the
  // current directory left as it is. Returns the chosen paths in the
  // dialog's order, none when cancelled. Replaceable, so that the window
  // can be driven without a dialog.
  std::function<QStringList(QWidget* Owner)> OpenDialog1Execute;
  // Shows the message of an exception that left a handler; the program
  // goes on. By default a modal message box with the application's title.
  std::function<void(QWidget* Owner, const QString& Message)> ShowException;
  // Says why the row double-clicked cannot play. By default a modal
  // message box.
  std::function<void(QWidget* Owner, const QString& Message)> ShowNotice;

  // Owned, created in this order and freed in reverse. Without an output
  // Audio3D is not set up: the list still loads and saves, nothing plays.
  std::unique_ptr<TQvAudio> Audio;
  std::unique_ptr<TQv3DAudio> Audio3D;
  std::unique_ptr<TQvCuebank> List;
  std::unique_ptr<TSoundLoader> Loader;

  // Empty when the output works; otherwise why nothing can play.
  QString NoOutput;
  // Whether files or a list are being loaded, a list is being saved, or
  // loaded sounds wait to be added.
  bool Loading() const;

  // Handlers, as the form binds them.
  void FormCreate();
  void FormDestroy();
  void Button2Click();
  void Button1Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void ListBox1DblClick();
  // Enter in the list plays the selected rows, Space stops them; true when
  // the key was one of them.
  bool ListView1KeyPress(int Key);
  // OnEnd of every emitter the window starts. Sync manager's thread.
  void EmitterFinished(TQv3DCustomEmitter* Emitter);
  // Done of an instance that Stop faded out: frees it. Sync manager's thread.
  void EmitterFaded(TQv3DCustomEmitter* Emitter);
  // The instances of Sound that play on: those not fading out after a Stop.
  // Under the renderer's lock.
  static int32_t Playing(const TQv3DCustomSound& Sound);

  // The "Room" box and the preset of row Row, as a start reads them.
  bool RoomChecked(int Row) const;
  int RoomPreset(int Row) const;  // an index of Qv3DReverbPresetAt

  // Rebuilds every row from List: row i shows sound i.
  void RefreshList();
  // Why sound Index of List cannot play, in a sentence and in a word or
  // two; empty when it can.
  QString Problem(int32_t Index) const;
  QString ProblemShort(int32_t Index) const;
  // The rows selected in the list, in order.
  std::vector<int> SelectedRows() const;
  // One more instance of each row that can play; the others are named in
  // the status line (and, for a single row, in a notice).
  void PlayRows(const std::vector<int>& Rows);
  // Ends every instance of the rows' sounds.
  void StopRows(const std::vector<int>& Rows);
  void SetStatus(const QString& Text);

  // The file "Save list" and "Load list" use, in the current directory.
  static constexpr const char* ListFileName = "list.qcb";

protected:
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  // The form's controls, area by area, in the order they are created.
  void BuildForm();
  void BuildWindow();    // font, palette, size and place of the window
  void BuildButtons();   // the five buttons, the Loop box and the room chooser
  void BuildProgress();  // the loader's progress bar and its timer
  void BuildNotice();    // the notice above the list, hidden
  void BuildStatus();    // the status line under the list
  void BuildList();      // the sound list and its row icons
  void BindControls();   // tab order and handlers
  // Places the notice, the list, the status line, the progress bar and
  // the room chooser for the window's size.
  void LayoutForm();
  // Rows First to the end of List, as RefreshList writes them.
  void WriteRows(int32_t First);
  // Any thread: asks the window's thread to take what the loader finished.
  void PostLoaderReady();
  // Window's thread: adds the finished sounds to List and their rows.
  Q_INVOKABLE void LoaderReady();
  // Busy cursor and progress while the loader works, none after.
  void UpdateBusy();
  void UpdateProgress();
  // Runs a handler; an exception that leaves it is shown by ShowException.
  template <class F>
  void Guarded(F&& Handler);
  // On the window's thread: writes the current instance count of Sound3D
  // into every row whose sound plays it.
  void UpdateInstances(const TQv3DCustomSound* Sound3D);
  // Queued by EmitterFinished: updates the rows of every sound noted since.
  Q_INVOKABLE void ApplyNotedInstances();

  // The "Loop" state as EmitterFinished reads it: a copy kept by the
  // window's thread, since the control is not to be read elsewhere.
  std::atomic<bool> LoopChecked_{false};
  // Set by FormDestroy: handlers that start from then on do nothing.
  std::atomic<bool> Closing_{false};
  // A LoaderReady is queued and has not begun.
  std::atomic<bool> ReadyPosted_{false};
  QTimer* ProgressTimer_ = nullptr;
  // Why a sound of List cannot play, when it cannot for a reason the
  // loader gave; sounds leave only by Clear, which empties this too.
  struct TProblem {
    QString Reason;
    QString Short;
  };
  std::unordered_map<const TQvStaticSound*, TProblem> Problems_;
  // The streams that play the sounds of List too long to load whole, by
  // their entry (which holds no samples). Freed before List on Clear and
  // at the end.
  std::unordered_map<const TQvStaticSound*, std::unique_ptr<TQvStreamedSound>> Streams_;
  TQvStreamedSound* StreamOf(int32_t Index) const;
  // One more instance of row Row's sound; false when it has none to play.
  bool PlayRow(int Row);
  // Files that could not play since "Load..." last began with the loader
  // idle, for the status line.
  int32_t FailedInLoad_ = 0;
  // Sounds whose instances changed on the sync manager's thread, handed to
  // the window's thread; one queued call serves all noted before it runs.
  std::mutex NotedLock_;
  std::vector<const TQv3DCustomSound*> Noted_;
  // Each sound's "Room" box and preset, kept across rebuilt rows; sounds
  // leave only by Clear, which empties this too.
  struct TRoom {
    bool On = false;
    int Preset = 0;
  };
  std::unordered_map<const TQvStaticSound*, TRoom> Rooms_;
  // The slot of each preset, made the first time a row sends to it; the
  // renderer owns them.
  std::vector<TQv3DEffectSlot*> RoomSlots_;
  TQv3DEffectSlot* RoomSlot(int Preset);
  // The slot row Row's new instance sends to, made here before the
  // renderer's lock is taken; nullptr when its box is clear or its sound
  // is not mono (said in the status line).
  TQv3DEffectSlot* RoomOfNewInstance(int Row, const TQv3DCustomSound* Sound3D);
  // The room chooser shows the current row's preset.
  void ShowRoomPreset();
};

#pragma once
// Loading and saving for the window on a thread of its own, so that a long
// decode or a large list file never stops the window: files chosen with
// "Load..." are opened and prepared, a list file's sounds are read, a list
// is written, one task after another in the order they were given (a save
// goes before the loads still waiting). Each finished sound waits here
// until the window takes it and adds it to its list on its own thread;
// the loader never touches the list.
//
// Threads: the loader's thread makes, opens and prepares sounds; the
// engine's own locks guard the scene (the sound's lock, then the
// renderer's, as Prepare and LoadFromNode take them). Everything else is
// called on the window's thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scene3d/Qv3DAudio.h"
#include "scene3d/Qv3DStreamSound.h"
#include "store/CrDataStore.h"

// One outcome of a task, in the order the sounds were given.
struct TLoadedSound {
  // The new sound, not yet in any list; none when a list file failed
  // before or between its sounds.
  std::unique_ptr<TQvStaticSound> Sound;
  // A file too long to load whole plays from the file instead: Sound then
  // stays without samples, and this plays for it.
  std::unique_ptr<TQvStreamedSound> Stream;
  // Why the sound cannot play, in a sentence and in a word or two for
  // its row; empty when it can.
  std::string Problem;
  std::string Short;
  // The message of an error that ended a list's task (loading or saving
  // it), naming the file; empty when there was none.
  std::string Error;
  // What a task that went well has to say (a save); empty otherwise.
  std::string Done;
  // The outcome of a save, which Cancel keeps.
  bool Save = false;
};

// What the window shows while the loader is busy.
struct TLoadProgress {
  int32_t TasksDone = 0;   // since the loader was last idle
  int32_t TasksTotal = 0;  // the same span, the running task included
  double Fraction = 0;     // of the running task's file read (or written) so far, 0 to 1
  std::string Current;     // the running task's display name
  bool Saving = false;     // the running task writes a list
};

class TSoundLoader {
public:
  // Ready runs on the loader's thread whenever a result starts waiting and
  // when the loader falls idle; it should only hand a note to the window.
  TSoundLoader(TQv3DAudio* Audio3D, std::function<void()> Ready);
  // Cancels everything and waits for the thread.
  ~TSoundLoader();
  TSoundLoader(const TSoundLoader&) = delete;
  TSoundLoader& operator=(const TSoundLoader&) = delete;

  // One "Load...": each path becomes a sound named by the paired name,
  // opened and prepared; one that cannot play says why in its result.
  void AddFiles(const std::vector<std::pair<std::string, std::string>>& PathsAndNames);
  // One "Load list": the sounds stored in FileName, in order.
  void AddList(const std::string& FileName);
  // One "Save list": Root (made on the window's thread, sharing the
  // sounds' samples) written to FileName, which is replaced only once the
  // whole file is written. Bytes is about what it comes to, for progress;
  // Sounds the count the result tells. Cancel leaves a save alone.
  void AddSave(const std::string& FileName, std::unique_ptr<TCrStoreNode> Root, int64_t Bytes, int32_t Sounds);

  // Up to Max results that are waiting, in order.
  std::vector<TLoadedSound> Take(size_t Max);
  // Drops the loads not yet begun and the results not yet taken, and stops
  // the running load at its next read of its file; returns at once. What
  // the running task made is freed on the loader's thread. Saves go on.
  void Cancel();
  // Tasks waiting or running, or results not taken.
  bool Busy() const;
  TLoadProgress Progress() const;

private:
  // One file of a "Load...", one list file to load, or one to save.
  enum class TKind { File, List, Save };
  struct TTask {
    TKind Kind;
    std::string Path;
    std::string Name;  // the sound's name (a file) or what progress shows
    uint64_t Generation;
    std::shared_ptr<TCrStoreNode> Root;  // a save's list
    int64_t Bytes = 0;                   // a save's size, about
    int32_t Sounds = 0;                  // a save's sounds
  };
  class TTaskStream;
  class TSaveStream;

  void Run();
  void RunFile(const TTask& Task);
  void RunStream(const TTask& Task);
  void RunList(const TTask& Task);
  void RunSave(const TTask& Task);
  // Hands a result over, or frees it when its task was cancelled meanwhile
  // (a save's result is always handed over).
  void Deliver(TLoadedSound Result, uint64_t Generation, bool Always = false);
  bool Cancelled(uint64_t Generation) const { return Generation_.load() != Generation; }

  TQv3DAudio* Audio3D_;
  std::function<void()> Ready_;

  mutable std::mutex Lock_;
  std::condition_variable Wake_;
  std::deque<TTask> Tasks_;
  std::deque<TLoadedSound> Results_;
  bool Running_ = false;  // a task is being worked on
  bool Saving_ = false;   // and it is a save
  bool Stop_ = false;
  int32_t TasksDone_ = 0;
  int32_t TasksTotal_ = 0;
  std::string Current_;

  // Raised by Cancel; a task belongs to the generation it was given in.
  std::atomic<uint64_t> Generation_{0};
  // The running task's file: bytes up to the read position (or written),
  // and its size.
  std::atomic<int64_t> Position_{0};
  std::atomic<int64_t> Size_{0};

  std::thread Thread_;  // last, so that it starts with everything above made
};

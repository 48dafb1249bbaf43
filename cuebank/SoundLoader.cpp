#include "SoundLoader.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "FileCheck.h"
#include "decode/QvDecoderClasses.h"
#include "platform/Classes.h"
#include "platform/SafeFileStream.h"

namespace {

// Thrown from a cancelled task's reads; decoders and the store pass it out
// and free what they made on the way.
class ELoadCancelled : public std::exception {
public:
  const char* what() const noexcept override { return "Loading was cancelled"; }
};

const char SNoOutput[] = "There is no audio output to play it on.";
const char SNoSamples[] = "The list holds no samples for this sound.";
const char SBadFormat[] = "The list gives this sound a format that cannot be played.";

}  // namespace

// The task's file as the engine reads it: the same file stream OpenFile and
// LoadFromFile open, which notes how far it was read and stops a cancelled
// task at its next read or seek.
class TSoundLoader::TTaskStream : public TFileStream {
public:
  TTaskStream(const std::string& FileName, TSoundLoader& Loader, uint64_t Generation)
      // A FIFO or device would hold the loader's thread in open() for ever.
      : TFileStream(FileName, fmOpenRead | fmShareDenyWrite | fmRegularFile), Loader_(Loader), Generation_(Generation) {
    Loader_.Size_.store(std::max<int64_t>(0, Size()));
    Loader_.Position_.store(0);
  }
  int32_t Read(void* Buffer, int32_t Count) override {
    Check();
    const int32_t N = TFileStream::Read(Buffer, Count);
    // Counted rather than asked for: the store reads its headers a few
    // bytes at a time.
    if (N > 0) Note(At_ + N);
    return N;
  }
  int64_t Seek(int64_t Offset, int Origin) override {
    Check();
    const int64_t At = TFileStream::Seek(Offset, Origin);
    if (At >= 0) Note(At);
    return At;
  }

private:
  void Check() const {
    if (Loader_.Cancelled(Generation_)) throw ELoadCancelled();
  }
  void Note(int64_t At) {
    At_ = At;
    Loader_.Position_.store(At, std::memory_order_relaxed);
  }
  TSoundLoader& Loader_;
  uint64_t Generation_;
  int64_t At_ = 0;  // the file's read position
};

// The list file as a save writes it: beside its target until it is whole,
// counting what has gone out for the progress bar.
class TSoundLoader::TSaveStream : public TSafeFileStream {
public:
  TSaveStream(const std::string& FileName, TSoundLoader& Loader, int64_t Bytes)
      : TSafeFileStream(FileName), Loader_(Loader) {
    Loader_.Size_.store(std::max<int64_t>(1, Bytes));
    Loader_.Position_.store(0);
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int32_t N = TSafeFileStream::Write(Buffer, Count);
    // The store goes back to fill in sizes: what counts is what was written.
    if (N > 0) Loader_.Position_.fetch_add(N, std::memory_order_relaxed);
    return N;
  }

private:
  TSoundLoader& Loader_;
};

TSoundLoader::TSoundLoader(TQv3DAudio* Audio3D, std::function<void()> Ready)
    : Audio3D_(Audio3D), Ready_(std::move(Ready)), Thread_([this] { Run(); }) {}

TSoundLoader::~TSoundLoader() {
  Cancel();
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Stop_ = true;
  }
  Wake_.notify_all();
  Thread_.join();
}

void TSoundLoader::AddFiles(const std::vector<std::pair<std::string, std::string>>& PathsAndNames) {
  if (PathsAndNames.empty()) return;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    for (const auto& [Path, Name] : PathsAndNames)
      Tasks_.push_back({TKind::File, Path, Name, Generation_.load(), nullptr, 0, 0});
    TasksTotal_ += static_cast<int32_t>(PathsAndNames.size());
  }
  Wake_.notify_all();
}

void TSoundLoader::AddList(const std::string& FileName) {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Tasks_.push_back({TKind::List, FileName, FileName, Generation_.load(), nullptr, 0, 0});
    ++TasksTotal_;
  }
  Wake_.notify_all();
}

void TSoundLoader::AddSave(const std::string& FileName, std::unique_ptr<TCrStoreNode> Root, int64_t Bytes,
                           int32_t Sounds) {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    // Before the loads still waiting, after the saves: the list is saved as
    // it was when asked, and soon.
    auto At = std::find_if(Tasks_.begin(), Tasks_.end(), [](const TTask& T) { return T.Kind != TKind::Save; });
    Tasks_.insert(At, {TKind::Save, FileName, FileName, Generation_.load(), std::move(Root), Bytes, Sounds});
    ++TasksTotal_;
  }
  Wake_.notify_all();
}

std::vector<TLoadedSound> TSoundLoader::Take(size_t Max) {
  std::vector<TLoadedSound> Taken;
  bool Idle;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    while (!Results_.empty() && Taken.size() < Max) {
      Taken.push_back(std::move(Results_.front()));
      Results_.pop_front();
    }
    Idle = Tasks_.empty() && !Running_ && Results_.empty();
    if (Idle) TasksDone_ = TasksTotal_ = 0;
  }
  return Taken;
}

void TSoundLoader::Cancel() {
  std::deque<TLoadedSound> Dropped;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Generation_.fetch_add(1);
    std::erase_if(Tasks_, [](const TTask& T) { return T.Kind != TKind::Save; });
    // A save's result is kept: the window says how it went.
    std::deque<TLoadedSound> Kept;
    for (TLoadedSound& R : Results_) (R.Save ? Kept : Dropped).push_back(std::move(R));
    Results_.swap(Kept);
    TasksDone_ = 0;
    TasksTotal_ = static_cast<int32_t>(Tasks_.size()) + (Saving_ ? 1 : 0);
  }
  // Freed outside the loader's lock: a sound leaves the scene under the
  // renderer's lock.
  Dropped.clear();
}

bool TSoundLoader::Busy() const {
  std::lock_guard<std::mutex> Guard(Lock_);
  return !Tasks_.empty() || Running_ || !Results_.empty();
}

TLoadProgress TSoundLoader::Progress() const {
  TLoadProgress P;
  std::lock_guard<std::mutex> Guard(Lock_);
  P.TasksDone = TasksDone_;
  P.TasksTotal = TasksTotal_;
  P.Current = Current_;
  P.Saving = Saving_;
  const int64_t Size = Size_.load(std::memory_order_relaxed);
  if (Running_ && Size > 0)
    P.Fraction =
        std::min(1.0, static_cast<double>(Position_.load(std::memory_order_relaxed)) / static_cast<double>(Size));
  return P;
}

void TSoundLoader::Run() {
  std::unique_lock<std::mutex> Guard(Lock_);
  for (;;) {
    Wake_.wait(Guard, [this] { return Stop_ || !Tasks_.empty(); });
    if (Stop_) return;
    TTask Task = std::move(Tasks_.front());
    Tasks_.pop_front();
    Running_ = true;
    Saving_ = Task.Kind == TKind::Save;
    Current_ = Task.Name;
    Guard.unlock();
    if (Task.Kind == TKind::Save)
      RunSave(Task);
    else if (!Cancelled(Task.Generation) && Task.Kind == TKind::List)
      RunList(Task);
    else if (!Cancelled(Task.Generation))
      RunFile(Task);
    // A saved list may hold the last share of samples cleared meanwhile:
    // they go here, not under the loader's lock.
    Task.Root.reset();
    Guard.lock();
    Running_ = false;
    Current_.clear();
    if (Saving_ || !Cancelled(Task.Generation)) ++TasksDone_;
    Saving_ = false;
    const bool Idle = Tasks_.empty() && Results_.empty();
    if (Idle) {
      // Nobody waits for what is done: the window hears that it may stop
      // showing progress.
      Guard.unlock();
      if (Ready_) Ready_();
      Guard.lock();
    }
  }
}

void TSoundLoader::Deliver(TLoadedSound Result, uint64_t Generation, bool Always) {
  bool Kept = false;
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    if (Always || !Cancelled(Generation)) {
      Results_.push_back(std::move(Result));
      Kept = true;
    }
  }
  // A sound of a cancelled task is freed when Result goes, outside the
  // loader's lock.
  if (Kept && Ready_) Ready_();
}

void TSoundLoader::RunFile(const TTask& Task) {
  // As "Load..." always did: the sound is named, opened and prepared; a
  // file that gives no sound stays an entry without samples, with the
  // reason its bytes show. The files after it are loaded all the same.
  if (Audio3D_ != nullptr && Audio3D_->Renderer && TooLongToLoad(Task.Path, TQvStaticSound::MaxFrames)) {
    RunStream(Task);
    return;
  }
  TLoadedSound Result;
  Result.Sound = std::make_unique<TQvStaticSound>(Audio3D_);
  Result.Sound->Name = Task.Name;
  TFileFault Fault;
  try {
    std::unique_ptr<TTaskStream> File;
    try {
      File = std::make_unique<TTaskStream>(Task.Path, *this, Task.Generation);
    } catch (const std::exception& E) {
      Fault = UnreadableFile(E.what());
    }
    if (File) {
      Result.Sound->OpenStream(File.release(), true);
      if (!Result.Sound->Prepare())
        Fault = Audio3D_ == nullptr || !Audio3D_->Renderer ? TFileFault{"no output", SNoOutput}
                                                           : DiagnoseFile(Task.Path, TQvStaticSound::MaxFrames);
    }
  } catch (const ELoadCancelled&) {
    return;
  } catch (const EQvTooLong&) {
    // Longer than its header said: streamed all the same.
    Result = {};
    RunStream(Task);
    return;
  } catch (const EQvUnplayableFormat& E) {
    Fault = {"unsupported", std::string("The sound's format cannot be played: ") + E.what()};
  } catch (const std::exception& E) {
    // A decoder or the file gave up part of the way (a sound too long, a
    // read that failed): what the file shows says why, and where it shows
    // nothing the error's own words do.
    Fault = DiagnoseFile(Task.Path, TQvStaticSound::MaxFrames);
    if (Fault.Short == "not decoded") Fault.Reason = E.what();
  }
  Result.Problem = Fault.Reason;
  Result.Short = Fault.Short;
  Deliver(std::move(Result), Task.Generation);
}

void TSoundLoader::RunStream(const TTask& Task) {
  // Too long to hold whole: played from its file as it is decoded, beside
  // an entry of its name without samples.
  TLoadedSound Result;
  Result.Sound = std::make_unique<TQvStaticSound>(Audio3D_);
  Result.Sound->Name = Task.Name;
  try {
    auto Stream = std::make_unique<TQvStreamedSound>(Audio3D_);
    Stream->Open(Task.Path);
    Result.Stream = std::move(Stream);
  } catch (const std::exception& E) {
    Result.Short = "too long";
    Result.Problem = std::string("The sound is too long to load whole, and it cannot be streamed: ") + E.what();
  }
  Deliver(std::move(Result), Task.Generation);
}

void TSoundLoader::RunList(const TTask& Task) {
  // The sound list's own loading, one sound at a time so that each can be
  // shown as soon as it is read: every child named "sound", in order; on
  // an error the sounds before it stay.
  try {
    TTaskStream File(Task.Path, *this, Task.Generation);
    // Links in the list reach only into its own folder, as a bank's do.
    const TCrLinkScope Links(Task.Path);
    TCrStoreNode Root;
    Root.LoadFromStream(File);
    for (int32_t i = 0; i < Root.Nodes.Count(); ++i) {
      TCrStoreNode* Child = Root.Nodes[i];
      if (Child == nullptr || Child->GetName() != "sound") continue;
      TLoadedSound Result;
      Result.Sound = std::make_unique<TQvStaticSound>(Audio3D_);
      Result.Sound->LoadFromNode(*Child);
      if (Result.Sound->Sound3D == nullptr) {
        if (!Result.Sound->Samples)
          Result.Problem = SNoSamples;
        else if (Audio3D_ == nullptr || !Audio3D_->Renderer)
          Result.Problem = SNoOutput;
        else
          Result.Problem = SBadFormat;
      }
      Deliver(std::move(Result), Task.Generation);
      if (Cancelled(Task.Generation)) return;
    }
  } catch (const ELoadCancelled&) {
    return;
  } catch (const std::exception& E) {
    TLoadedSound Failed;
    std::error_code Ec;
    const std::filesystem::path Shown = std::filesystem::absolute(Task.Path, Ec);
    Failed.Error = "Cannot load the list " + (Ec ? Task.Path : Shown.string()) + ": " + E.what();
    Deliver(std::move(Failed), Task.Generation);
  }
}

void TSoundLoader::RunSave(const TTask& Task) {
  TLoadedSound Result;
  Result.Save = true;
  try {
    TSaveStream File(Task.Path, *this, Task.Bytes);
    Task.Root->SaveToStream(File);
    File.Commit();
    Result.Done =
        "Saved " + std::to_string(Task.Sounds) + (Task.Sounds == 1 ? " sound" : " sounds") + " to " + Task.Path + ".";
  } catch (const std::exception& E) {
    // The message names the file; the list that was there stays whole.
    Result.Error = E.what();
  }
  Deliver(std::move(Result), Task.Generation, true);
}

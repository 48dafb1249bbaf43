#pragma once
// Streamed sounds: a file decoded a few seconds ahead of its play position
// by a worker thread, so that a long file plays at once and in memory that
// does not grow with its length.
//
// TQv3DStreamSound is the renderer's side: a ring of float samples with one
// play position, read by its emitters (TQv3DStreamEmitter) through the same
// sample view as a static sound's. TQvStreamedSound owns the decoder and
// the worker that feeds that ring.
//
// The ring holds samples, not spline segments: the kernels build every
// segment from the samples k - 1 .. k + 2 where they read them, so a window
// of samples presented as a view reads exactly as the static sound's whole
// block does, with no second read path in the kernels. Each frame is stored
// twice, Capacity frames apart, so every window of up to Capacity frames is
// contiguous whatever the ring's write offset.
//
// Lock order: a streamed sound's decoder lock before the renderer's lock;
// the worker holds the renderer's lock only while it appends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decode/QvDecoderClasses.h"
#include "foundation/QvTypes.h"
#include "platform/Threads.h"
#include "render/Qv3DAudioRenderer.h"

class TQv3DAudio;
class TStream;
class TFileStream;

// The ring a render pass reads and the play position its emitters share.
// Every member is used under the renderer's lock.
class TQv3DStreamSound : public TQv3DCustomSound {
public:
  // Capacity frames of ring, of which History stay readable behind the play
  // position (for the delay of far emitters). Raises when History is not
  // below Capacity.
  TQv3DStreamSound(const TQvAudioParameters& Parameters, int32_t Capacity, int32_t History);

  // Audio thread: moves the play position on by the pass (while an emitter
  // plays), unless the frames it would reach are not there yet: then the
  // position stays, the pass is silent and counted as an underrun.
  // No allocation, no blocking.
  void Update(long double TimeDelta) override;
  // Whether a pass of TimeDelta would find the frames it moves on to (or
  // has nothing to wait for: no emitter, or the stream finished); Update
  // starves exactly when it would not.
  bool Ready(long double TimeDelta) const noexcept;
  TQv3DSampleView View() const noexcept override;
  // The view's frame 0, as its emitters' LoopBase.
  bool EmitterBase(int64_t& Base) const noexcept override;
  // Drops every frame; the stream is silent until Restart.
  void Reset() override;

  // Feeder's side. Frames that may be appended now without overwriting the
  // history or running out of loop marks.
  int64_t Room() const noexcept;
  // Count interleaved frames (at most Room()).
  void Append(const float* Frames, int32_t Count);
  // The next frame appended is frame 0 of the file again (a loop).
  void MarkRepeat();
  // No frame follows: the stream ends where the appended frames end.
  void Finish();
  // Blends the first Lead + Fade of Count interleaved frames, a new start
  // for the ring whose play position will be Lead, with the frames the play
  // position is about to play, aligned at the position: the first Lead
  // frames are the old ones, the next Fade go over to the new ones, and
  // frames the ring does not hold count as silence. Nothing is changed
  // when no emitter plays the sound or it has ended. Call it before
  // Restart, under the same take of the renderer's lock.
  void BlendFromPosition(float* Frames, int32_t Count, int32_t Lead, int32_t Fade) const;
  // Fades the last Frames frames appended out to silence, those the play
  // position has not reached (nor the two frames a pass reads ahead): the
  // end of a stream cut short by damaged data is not heard as a click.
  void FadeTail(int32_t Frames);
  // Empties the ring for frames from FileFrame on; the position and every
  // emitter start again Lead frames later.
  void Restart(int64_t FileFrame, int32_t Lead);

  // The play position in frames of the file (of its current repetition).
  int64_t FileFrame() const noexcept;
  bool Finished() const noexcept { return Finished_; }
  // The position reached the end of a finished stream.
  bool Ended() const noexcept { return Finished_ && (Position_ >> 16) >= Written_; }
  // Passes in this pass that crossed the end of a repetition or lie past
  // the end: the emitters' end notices.
  bool EndReached() const noexcept { return EndReached_; }
  int64_t Position() const noexcept { return Position_; }  // frames * 65536 since the last Restart
  // The stream frame at the view's frame 0.
  int64_t WindowBase() const noexcept;

  float Pitch = 1.0f;
  // Passes that found no frames to play while the stream had not finished,
  // and the frames of output they left silent. Read them under the lock.
  uint64_t Underruns = 0;
  uint64_t UnderrunFrames = 0;

private:
  static constexpr int32_t kMarks = 64;  // repetitions the ring may hold at once

  // The play position a pass of TimeDelta moves on to.
  int64_t Next(long double TimeDelta) const noexcept;

  std::vector<float> Ring_;  // 2 * Capacity frames: frame s at s mod Capacity and Capacity beyond
  int32_t Capacity_;
  int32_t History_;
  int64_t Written_ = 0;         // frames appended since the last Restart
  int64_t Position_ = 0;        // 16.16 frames since the last Restart
  int64_t FileBase_ = 0;        // file frame of stream frame 0 in the first repetition
  int64_t Marks_[kMarks] = {};  // stream frames where a repetition starts, oldest first
  int32_t MarkHead_ = 0;
  int32_t MarkCount_ = 0;
  int64_t RepeatStart_ = 0;  // stream frame where the current repetition began
  bool Finished_ = false;
  bool Starved_ = false;  // this pass plays nothing
  bool EndReached_ = false;
};

// Plays a streamed sound at a place: its position is the sound's; its pitch
// is the sound's too, shared by every emitter of it.
class TQv3DStreamEmitter : public TQv3DCustomEmitter {
public:
  // Sound must be a TQv3DStreamSound (anything else raises).
  explicit TQv3DStreamEmitter(TQv3DCustomSound* Sound);
  ~TQv3DStreamEmitter() override;

  float GetPitch() const override;
  void SetPitch(float Value) override;  // the sound's; values <= 0 (and NaN) are ignored
  int64_t GetPlaybackPosition() const override { return PlaybackPosition; }
  // Audio thread, under the renderer's lock: takes the sound's position and
  // queues the end notice (OnEnd, on the sync manager's thread) in a pass
  // that ends a repetition, and once when the stream is over.
  void Advance(long double TimeDelta) override;
  // The sound restarted at APosition: the listener's history of this
  // emitter goes.
  void Rewind(int64_t APosition) noexcept;

  TQv3DStreamSound* StreamSound() const noexcept { return static_cast<TQv3DStreamSound*>(Sound); }

  int64_t PlaybackPosition = 0;
  TQv3DEmitterEvent OnEnd;
  // Whether OnEnd also comes at the end of every repetition of a looping
  // stream, as a static emitter's does; when false it comes only once the
  // stream is over (played to its end, or ended by a failure).
  bool NotifyRepeats = true;

private:
  bool EndQueued_ = false;  // the notice that the stream is over has been queued
};

// A file played as it is decoded. Open probes the decoders, decodes the
// first moments on the caller's thread, adds the 3D sound to the renderer
// and starts the worker, which keeps the ring filled a few seconds ahead.
// Whatever goes wrong while streaming (a read error, a file cut short,
// replaced or removed, damaged data) ends the stream where its frames end,
// with its end notices, and Failure() says why ("corrupt data at frame N"
// for damaged data, whose last good frames fade out).
class TQvStreamedSound {
public:
  // Seconds of ring ahead of the play position and behind it.
  static constexpr double AheadSeconds = 3.0;
  static constexpr double HistorySeconds = 1.0;
  // Frames the worker decodes per append: small enough that the renderer's
  // lock is held only for a copy of a few kilobytes. The worker waits until
  // the ring has room for a whole chunk.
  static constexpr int32_t ChunkFrames = 4096;

  explicit TQvStreamedSound(TQv3DAudio* Audio3D);
  // Stops the worker and takes the 3D sound, with its emitters, out of the
  // renderer. Takes the decoder lock and then the renderer's.
  ~TQvStreamedSound();
  TQvStreamedSound(const TQvStreamedSound&) = delete;
  TQvStreamedSound& operator=(const TQvStreamedSound&) = delete;

  // Raises Exception with the reason when the file cannot be opened, no
  // decoder reads it, or its format cannot be played (EQvUnplayableFormat
  // for a rate above QvMaxSoundFrequency). File, when given, is Path opened
  // already (by a caller that opens files outside its locks). Call once.
  void Open(const std::string& Path, bool Loop = false, std::unique_ptr<TFileStream> File = nullptr);
  // Plays on from Frame of the file (clamped at 0), after decoding its
  // first moments on the caller's thread; Loop as for Open. The ring is
  // emptied first: for a stream that is not playing (a play restarts it
  // with this). Exact to the frame: a WAV file seeks by time, a file of the
  // media library seeks with its container's index to a packet at or
  // before the frame and is decoded forward from there (from its start
  // only when the packet's place is not known). A seek asked for with
  // RequestSeek and not carried out yet is dropped. False, with the stream
  // ended and Failure() set, when the file cannot be read again.
  bool Seek(int64_t Frame, bool Loop);
  // Asks the worker to move the stream to Frame (clamped at 0) and returns
  // at once: the play position goes on where it was while the worker seeks
  // and decodes the first moments there, then, under one take of the
  // renderer's lock, the ring starts again at Frame, its first CrossFrames
  // frames faded in over what the old place would have played: no silence
  // and no step. A later request replaces one not carried out yet. When
  // the file cannot be read again the stream ends where its frames end,
  // and Failure() says why.
  void RequestSeek(int64_t Frame);
  static constexpr int32_t CrossFrames = 441;
  // Carries out at once, on the calling thread, a seek that RequestSeek
  // asked for and the worker has not started yet, and waits for one it is
  // carrying out; false when that seek failed.
  bool SettleSeek();
  // Offline rendering, before a pass of Frames output frames: carries out a
  // seek RequestSeek asked for, then decodes on
  // the calling thread, as the worker would, until that pass finds its
  // frames, the stream has finished, or the ring has no room for them (a
  // pass that reaches further than AheadSeconds); true when it finds them.
  // Takes the decoder lock, then the renderer's.
  bool KeepUp(int32_t Frames);
  // Whether the stream repeats; read when the file's end is decoded.
  void SetLoop(bool Value) { Loop_.store(Value); }
  bool Loop() const { return Loop_.load(); }
  // Empty while nothing went wrong.
  std::string Failure() const;

  TQv3DStreamSound* Sound3D = nullptr;  // the renderer's list owns it
  // As the decoder told when the file was opened; they do not change after.
  TQvAudioParametersEx Format;
  int64_t LengthFrames = -1;  // -1 when the decoder cannot tell
  std::string Path;

private:
  class TWorker;
  struct TSource;
  enum TFeed { fdFed, fdIdle, fdEnded };

  // The worker's loop.
  void Run();
  // Wakes the worker at once.
  void Kick();
  // Under the decoder lock: the first moments, on the calling thread.
  void Prefill();

  // Frames decoded into Out (room for Max frames); fewer at the file's end
  // or on a failure. Holds the decoder lock.
  int32_t DecodeFrames(float* Out, int32_t Max);
  // Opens the file anew at frame 0 (File, when given, is it opened
  // already); raises on failure.
  void Reopen(std::unique_ptr<TFileStream> File = nullptr);
  // Under the decoder lock: decodes and appends what the ring has room for.
  TFeed Feed();
  // Under the decoder lock: the file opened anew with its next frame
  // decoded being First (or the end, when First lies past it); raises on
  // failure.
  void PositionSource(int64_t First);
  // On a media-library source just opened: seeks with the container's
  // index to a packet at or before First and decodes forward to it. False
  // when the packet's place is unknown or lies after First: the caller
  // opens the file again and decodes it from its start.
  bool SeekByIndex(int64_t First);
  // Under the decoder lock: a RequestSeek carried out by the worker.
  void SeekWhilePlaying(int64_t Frame);
  // Takes the pending request, if any.
  bool TakeRequest(int64_t& Frame);
  void Fail(const std::string& Reason);
  bool FileChanged(std::string& Reason) const;
  void StopWorker() noexcept;

  TQv3DAudio* Audio3D_;
  std::mutex DecoderLock_;  // the decoder and the source; before the renderer's lock
  std::unique_ptr<TSource> Source_;
  std::vector<float> Pending_;  // decoded samples not yet handed out
  size_t PendingAt_ = 0;
  std::vector<float> Chunk_;
  int64_t RepeatFrames_ = 0;  // frames decoded since the file's frame 0
  bool AtEnd_ = false;        // the stream finished
  bool Corrupt_ = false;      // the decoder found damaged data: no frame follows
  std::atomic<bool> Loop_{false};
  mutable std::mutex FailureLock_;
  std::string Failure_;
  int64_t OpenSize_ = -1;
  int64_t OpenTime_ = 0;
  uint64_t Checked_ = 0;  // feeds since the file was last looked at

  std::vector<float> Stage_;  // the first moments at a seek's target, before they go into the ring

  std::mutex WakeLock_;
  std::condition_variable Wake_;
  bool Stop_ = false;
  bool Kicked_ = false;
  bool Requested_ = false;    // under WakeLock_: a RequestSeek waits
  int64_t RequestFrame_ = 0;  // under WakeLock_
  std::unique_ptr<TWorker> Worker_;
};

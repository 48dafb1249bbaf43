#include "scene3d/Qv3DStreamSound.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string_view>

#include "decode/QvMirovex.h"
#include "decode/QvProtocolClasses.h"
#include "decode/QvWAV.h"
#include "foundation/QvSyncUtils.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "scene3d/Qv3DAudio.h"

namespace {

constexpr int32_t kChunkFrames = TQvStreamedSound::ChunkFrames;
// The first moments decoded on the opening thread, so the first pass plays.
constexpr double kPrefillSeconds = 0.25;
// The fade at the end of a stream cut short by damaged data: 10 ms at 44.1 kHz.
constexpr int32_t kFadeFrames = 441;
// How far before its target a seek by the container's index lands.
constexpr int64_t kPrerollMs = 1000;
// The most a ring may take (both copies), whatever the file's format claims.
constexpr int64_t kMaxRingBytes = int64_t(256) << 20;

// Containers whose packets carry the exact frame they start at, also after
// a seek. An Ogg page tells where it ends, not where each packet in it
// starts, so there the frame after a seek is a guess, and it is decoded
// from the start instead.
bool ExactTimestamps(const char* Container) {
  static constexpr std::string_view Exact[] = {"flac", "mp3", "wav", "w64", "aiff"};
  return std::find(std::begin(Exact), std::end(Exact), std::string_view(Container)) != std::end(Exact);
}

int64_t RoundFrames(long double Value) noexcept {
  if (!(Value == Value) || Value <= 0.0L) return 0;
  if (Value >= static_cast<long double>(int64_t(1) << 60)) return int64_t(1) << 60;
  return static_cast<int64_t>(std::llrint(Value));
}

}  // namespace

// ===========================================================================
// TQv3DStreamSound

TQv3DStreamSound::TQv3DStreamSound(const TQvAudioParameters& AParameters, int32_t Capacity, int32_t History)
    : TQv3DCustomSound(AParameters, Capacity), Capacity_(Capacity), History_(History) {
  if (Capacity <= 0 || History < 0 || History >= Capacity)
    throw Exception("A streamed 3D sound needs a ring longer than its history");
  if (AParameters.Channels == 0) throw Exception("A streamed 3D sound needs channels");
  Ring_.assign(static_cast<size_t>(Capacity) * 2 * AParameters.Channels, 0.0f);
}

void TQv3DStreamSound::Update(long double TimeDelta) {
  // Audio thread, under the renderer's lock: arithmetic only.
  Starved_ = false;
  EndReached_ = false;
  // Nobody listens: the stream waits where it is.
  if (Emitters->Count() == 0) return;
  const int64_t next = Next(TimeDelta);
  // The segment at the pass's end needs the two frames after it. Moving on
  // into frames that are not there would skip them, and racing through
  // them later would raise the pitch: the stream waits, silent, instead.
  if (!Ready(TimeDelta)) {
    Starved_ = true;
    ++Underruns;
    UnderrunFrames += static_cast<uint64_t>((next - Position_) >> 16);
    return;
  }
  Position_ = next;
  const int64_t frame = Position_ >> 16;
  while (MarkCount_ > 0 && frame >= Marks_[MarkHead_]) {
    RepeatStart_ = Marks_[MarkHead_];
    FileBase_ = 0;
    MarkHead_ = (MarkHead_ + 1) % kMarks;
    --MarkCount_;
    EndReached_ = true;
  }
  if (Finished_ && frame >= Written_) EndReached_ = true;
}

int64_t TQv3DStreamSound::Next(long double TimeDelta) const noexcept {
  return Position_ + RoundFrames(TimeDelta * Pitch * static_cast<long double>(Parameters.Frequency) * 65536.0L);
}

bool TQv3DStreamSound::Ready(long double TimeDelta) const noexcept {
  return Emitters->Count() == 0 || Finished_ || (Next(TimeDelta) >> 16) + 3 <= Written_;
}

int64_t TQv3DStreamSound::WindowBase() const noexcept { return std::max<int64_t>(0, Written_ - Capacity_); }

TQv3DSampleView TQv3DStreamSound::View() const noexcept {
  const int64_t base = WindowBase();
  const size_t channels = Parameters.Channels;
  TQv3DSampleView v;
  v.Data = Ring_.data() + static_cast<size_t>(base % Capacity_) * channels;
  v.Channels = static_cast<int32_t>(channels);
  v.Frames = Written_ - base;
  // As for a static sound: the last segment ends one frame before the last
  // frame, and a starved pass reads none.
  v.Segments = Starved_ ? 0 : std::max<int64_t>(v.Frames - 2, 0);
  v.Straight = v.Segments;
  v.Loop = false;  // a repetition is decoded on after the last frame
  return v;
}

bool TQv3DStreamSound::EmitterBase(int64_t& Base) const noexcept {
  Base = WindowBase() * 65536;
  return true;
}

void TQv3DStreamSound::Reset() {
  Restart(0, 0);
  Finished_ = true;
}

int64_t TQv3DStreamSound::Room() const noexcept {
  if (Finished_ || MarkCount_ >= kMarks) return 0;
  const int64_t oldest = std::max<int64_t>(0, (Position_ >> 16) - History_);
  return std::max<int64_t>(0, oldest + Capacity_ - Written_);
}

void TQv3DStreamSound::Append(const float* Frames, int32_t Count) {
  const size_t channels = Parameters.Channels;
  int64_t left = std::min<int64_t>(Count, Room());
  while (left > 0) {
    const int64_t slot = Written_ % Capacity_;
    const int64_t n = std::min(left, Capacity_ - slot);
    const size_t count = static_cast<size_t>(n) * channels;
    float* first = Ring_.data() + static_cast<size_t>(slot) * channels;
    std::memcpy(first, Frames, count * sizeof(float));
    // Non-finite samples are heard as 0, as a static sound's are.
    if (!TQv3DStaticSound::AllFinite(first, count))
      for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(first[i])) first[i] = 0.0f;
    std::memcpy(Ring_.data() + static_cast<size_t>(slot + Capacity_) * channels, first, count * sizeof(float));
    Frames += static_cast<size_t>(n) * channels;
    Written_ += n;
    left -= n;
  }
}

void TQv3DStreamSound::MarkRepeat() {
  if (MarkCount_ >= kMarks) return;
  Marks_[(MarkHead_ + MarkCount_) % kMarks] = Written_;
  ++MarkCount_;
}

void TQv3DStreamSound::Finish() { Finished_ = true; }

void TQv3DStreamSound::FadeTail(int32_t Frames) {
  const int64_t from = std::max({Written_ - Frames, (Position_ >> 16) + 3, WindowBase()});
  const int64_t count = Written_ - from;
  if (count <= 0) return;
  const size_t channels = Parameters.Channels;
  for (int64_t s = from; s < Written_; ++s) {
    const float gain = static_cast<float>(Written_ - s) / static_cast<float>(count + 1);
    float* first = Ring_.data() + static_cast<size_t>(s % Capacity_) * channels;
    float* second = Ring_.data() + static_cast<size_t>(s % Capacity_ + Capacity_) * channels;
    for (size_t c = 0; c < channels; ++c) second[c] = first[c] *= gain;
  }
}

void TQv3DStreamSound::Restart(int64_t AFileFrame, int32_t Lead) {
  Written_ = 0;
  Position_ = static_cast<int64_t>(std::max(Lead, 0)) * 65536;
  FileBase_ = std::max<int64_t>(AFileFrame, 0);
  MarkHead_ = 0;
  MarkCount_ = 0;
  RepeatStart_ = 0;
  Finished_ = false;
  Starved_ = false;
  EndReached_ = false;
  for (int32_t i = 0; i < Emitters->Count(); ++i)
    if (auto* emitter = dynamic_cast<TQv3DStreamEmitter*>(Emitters->Items(i))) emitter->Rewind(Position_);
}

int64_t TQv3DStreamSound::FileFrame() const noexcept { return FileBase_ + (Position_ >> 16) - RepeatStart_; }

void TQv3DStreamSound::BlendFromPosition(float* Frames, int32_t Count, int32_t Lead, int32_t Fade) const {
  if (Emitters->Count() == 0 || Ended()) return;
  const size_t channels = Parameters.Channels;
  const int64_t at = Position_ >> 16, base = WindowBase();
  const int32_t blended = std::min(Count, Lead + Fade);
  for (int32_t s = 0; s < blended; ++s) {
    const int64_t old = at - Lead + s;  // the old frame that would have played where new frame s plays
    const float gain = s < Lead ? 0.0f : static_cast<float>(s - Lead + 1) / static_cast<float>(Fade + 1);
    const bool held = old >= base && old < Written_;
    const float* from = held ? Ring_.data() + static_cast<size_t>(old % Capacity_) * channels : nullptr;
    float* to = Frames + static_cast<size_t>(s) * channels;
    for (size_t c = 0; c < channels; ++c) to[c] = to[c] * gain + (held ? from[c] * (1.0f - gain) : 0.0f);
  }
}

// ===========================================================================
// TQv3DStreamEmitter

namespace {
TQv3DCustomSound* RequireStreamSound(TQv3DCustomSound* Sound) {
  if (dynamic_cast<TQv3DStreamSound*>(Sound) == nullptr) throw Exception("A stream emitter plays streamed sounds only");
  return Sound;
}
}  // namespace

TQv3DStreamEmitter::TQv3DStreamEmitter(TQv3DCustomSound* ASound)
    : TQv3DCustomEmitter(RequireStreamSound(ASound)), PlaybackPosition(StreamSound()->Position()) {}

TQv3DStreamEmitter::~TQv3DStreamEmitter() { SyncMgrRemoveObject(this); }

float TQv3DStreamEmitter::GetPitch() const { return StreamSound()->Pitch; }

void TQv3DStreamEmitter::SetPitch(float Value) {
  if (Value > 0.0f && std::isfinite(Value)) StreamSound()->Pitch = Value;
}

void TQv3DStreamEmitter::Advance(long double TimeDelta) {
  // Audio thread: no allocation beyond what the sync manager's queue needs,
  // no blocking beyond its short lock.
  TQv3DCustomEmitter::Advance(TimeDelta);
  const TQv3DStreamSound* sound = StreamSound();
  PlaybackPosition = sound->Position();
  // Positions within the ring's window, as the view presents it.
  LoopBase = sound->WindowBase() * 65536;
  const bool over = sound->Ended();
  bool end = NotifyRepeats ? sound->EndReached() : over;
  // A stream that is over is told so once, however long the emitter stays.
  if (over) {
    end = end && !EndQueued_;
    EndQueued_ = true;
  } else {
    EndQueued_ = false;
  }
  if (end && OnEnd && !Fading()) SyncMgrQueueEvent(OnEnd, static_cast<TQv3DCustomEmitter*>(this));
}

void TQv3DStreamEmitter::Rewind(int64_t APosition) noexcept {
  EndQueued_ = false;
  PlaybackPosition = APosition;
  LoopBase = 0;
  Restart = true;
}

// ===========================================================================
// TQvStreamedSound

struct TQvStreamedSound::TSource {
  // Destroyed in reverse: the decoder before the protocol before the file.
  std::unique_ptr<TFileStream> File;
  std::unique_ptr<TQvStreamProtocol> Protocol;
  std::unique_ptr<TQvDecoder> Decoder;
};

class TQvStreamedSound::TWorker : public TThread {
public:
  explicit TWorker(TQvStreamedSound& AOwner) : Owner_(AOwner) { SetName(qvthread::Stream); }
  ~TWorker() override { WaitFor(); }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

protected:
  void Execute() override { Owner_.Run(); }

private:
  TQvStreamedSound& Owner_;
};

TQvStreamedSound::TQvStreamedSound(TQv3DAudio* Audio3D) : Audio3D_(Audio3D) {}

TQvStreamedSound::~TQvStreamedSound() {
  StopWorker();
  std::lock_guard<std::mutex> decoder(DecoderLock_);
  if (Sound3D != nullptr && Audio3D_ != nullptr && Audio3D_->Renderer) {
    TQv3DAudioLockScope scene(*Audio3D_);
    Sound3D->FreeOnRemove = true;
    Audio3D_->Renderer->Sounds->Remove(Sound3D);  // frees it and its emitters, once they have faded out
  }
  Sound3D = nullptr;
  Source_.reset();
}

void TQvStreamedSound::StopWorker() noexcept {
  {
    std::lock_guard<std::mutex> g(WakeLock_);
    Stop_ = true;
  }
  Wake_.notify_all();
  Worker_.reset();  // joins
}

void TQvStreamedSound::Kick() {
  {
    std::lock_guard<std::mutex> g(WakeLock_);
    Kicked_ = true;
  }
  Wake_.notify_all();
}

void TQvStreamedSound::Reopen(std::unique_ptr<TFileStream> File) {
  auto source = std::make_unique<TSource>();
  source->File =
      File ? std::move(File) : std::make_unique<TFileStream>(Path, fmOpenRead | fmShareDenyWrite | fmRegularFile);
  source->Protocol = std::make_unique<TQvStreamProtocol>(source->File.get());
  // The first decoder that opens the file is the stream's: one whose format
  // cannot be played is reported as such, not passed over as a static
  // sound passes it.
  source->Decoder = OpenDecoder(*source->Protocol);
  if (!source->Decoder) throw Exception("no decoder reads this file");
  TQvAudioParametersEx info;
  source->Decoder->GetInfo(info);
  if (!UsableFormat(info)) throw Exception("the decoder reports no playable format");
  RequirePlayableRate(info);
  if (Sound3D != nullptr && (info.Channels != Format.Channels || info.Frequency != Format.Frequency))
    throw Exception("the file's format changed while it played");
  // Format and length are the first opening's: the application reads them
  // while the worker opens the file again for a loop or a seek.
  if (Sound3D == nullptr) {
    Format = info;
    const int32_t ms = source->Decoder->GetLength();
    LengthFrames = ms >= 0 ? std::llround(static_cast<double>(ms) * info.Frequency / 1000.0) : -1;
  }
  std::error_code ec;
  OpenSize_ = static_cast<int64_t>(std::filesystem::file_size(Path, ec));
  if (ec) OpenSize_ = -1;
  const auto time = std::filesystem::last_write_time(Path, ec);
  OpenTime_ = ec ? 0 : static_cast<int64_t>(time.time_since_epoch().count());
  Source_ = std::move(source);
  Pending_.clear();
  PendingAt_ = 0;
  RepeatFrames_ = 0;
  Corrupt_ = false;
}

int32_t TQvStreamedSound::DecodeFrames(float* Out, int32_t Max) {
  const size_t channels = Format.Channels;
  const size_t need = static_cast<size_t>(Max) * channels;
  const uint32_t bits = Format.BitDepth;
  size_t got = 0;
  while (got < need) {
    if (PendingAt_ < Pending_.size()) {
      const size_t n = std::min(need - got, Pending_.size() - PendingAt_);
      std::memcpy(Out + got, Pending_.data() + PendingAt_, n * sizeof(float));
      got += n;
      PendingAt_ += n;
      continue;
    }
    Pending_.clear();
    PendingAt_ = 0;
    const TQvDecodeResult r = Source_->Decoder->Decode();
    if (r == drEnd) break;
    if (r == drCorrupt) {
      Corrupt_ = true;
      break;
    }
    if (r != drPacket) continue;
    TQvPacket packet;
    Source_->Decoder->GetPacket(packet);
    const size_t count = packet.Size > 0 ? static_cast<uint32_t>(packet.Size) / (bits / 8) : 0;
    Pending_.resize(count);
    if (count > 0) PacketToFloats(packet, bits, Pending_.data());
  }
  // A trailing part of a frame at the end is no frame, as for a static sound.
  const auto frames = static_cast<int32_t>(got / channels);
  RepeatFrames_ += frames;
  return frames;
}

void TQvStreamedSound::Fail(const std::string& Reason) {
  {
    std::lock_guard<std::mutex> g(FailureLock_);
    if (Failure_.empty()) Failure_ = Reason;
  }
  AtEnd_ = true;
  TQv3DAudioLockScope scene(*Audio3D_);
  Sound3D->Finish();
}

std::string TQvStreamedSound::Failure() const {
  std::lock_guard<std::mutex> g(FailureLock_);
  return Failure_;
}

bool TQvStreamedSound::FileChanged(std::string& Reason) const {
  std::error_code ec;
  if (!std::filesystem::exists(Path, ec)) {
    Reason = "the file was removed while it played";
    return true;
  }
  const auto size = std::filesystem::file_size(Path, ec);
  const auto time = std::filesystem::last_write_time(Path, ec);
  if (ec || static_cast<int64_t>(size) != OpenSize_ ||
      static_cast<int64_t>(time.time_since_epoch().count()) != OpenTime_) {
    Reason = "the file was replaced or changed while it played";
    return true;
  }
  return false;
}

TQvStreamedSound::TFeed TQvStreamedSound::Feed() {
  if (AtEnd_) return fdEnded;
  // Damaged data met while a seek decoded: nothing after it is played.
  if (Corrupt_) {
    {
      TQv3DAudioLockScope scene(*Audio3D_);
      Sound3D->FadeTail(kFadeFrames);
    }
    Fail("corrupt data at frame " + std::to_string(RepeatFrames_));
    return fdEnded;
  }
  int64_t room;
  {
    TQv3DAudioLockScope scene(*Audio3D_);
    room = Sound3D->Room();
  }
  // Whole chunks only: fewer wake-ups and appends for the same frames.
  if (room < std::min<int64_t>(kChunkFrames, Sound3D->Length / 4)) return fdIdle;
  const auto want = static_cast<int32_t>(std::min<int64_t>(room, kChunkFrames));
  int32_t frames = 0;
  std::string reason;
  try {
    frames = DecodeFrames(Chunk_.data(), want);
  } catch (const std::exception& E) {
    reason = std::string("reading the file failed: ") + E.what();
  }
  // A file replaced or removed under the stream may still read (the old
  // file stays open), but it is no longer the file that was asked for.
  if (reason.empty() && (++Checked_ % 16) == 0) FileChanged(reason);
  const bool end = frames < want;
  bool repeat = false;
  if (Corrupt_ && reason.empty()) reason = "corrupt data at frame " + std::to_string(RepeatFrames_);
  if (end && reason.empty()) {
    const int64_t decoded = RepeatFrames_;
    const int64_t slack = Format.Frequency / 50 + LengthFrames / 50;
    if (LengthFrames > 0 && decoded + slack < LengthFrames) {
      reason = "the file ends after " + std::to_string(decoded) + " of its " + std::to_string(LengthFrames) +
               " frames (cut short?)";
    } else if (Loop_.load() && decoded > 0 && !FileChanged(reason)) {
      // The next repetition reads the file again; not another file put in
      // its place.
      try {
        Reopen();
        repeat = true;
      } catch (const std::exception& E) {
        reason = std::string("the file cannot be read again for its next repetition: ") + E.what();
      }
    }
  }
  {
    TQv3DAudioLockScope scene(*Audio3D_);
    Sound3D->Append(Chunk_.data(), frames);
    if (repeat) Sound3D->MarkRepeat();
    if (Corrupt_) Sound3D->FadeTail(kFadeFrames);
  }
  if (!reason.empty()) {
    Fail(reason);
    return fdEnded;
  }
  if (end && !repeat) {
    AtEnd_ = true;
    TQv3DAudioLockScope scene(*Audio3D_);
    Sound3D->Finish();
    return fdEnded;
  }
  return fdFed;
}

bool TQvStreamedSound::TakeRequest(int64_t& Frame) {
  std::lock_guard<std::mutex> g(WakeLock_);
  if (!Requested_) return false;
  Requested_ = false;
  Frame = RequestFrame_;
  return true;
}

void TQvStreamedSound::RequestSeek(int64_t Frame) {
  {
    std::lock_guard<std::mutex> g(WakeLock_);
    RequestFrame_ = std::max<int64_t>(Frame, 0);
    Requested_ = true;
    Kicked_ = true;
  }
  Wake_.notify_all();
}

bool TQvStreamedSound::SettleSeek() {
  std::lock_guard<std::mutex> decoder(DecoderLock_);
  int64_t frame = 0;
  if (!TakeRequest(frame) || Sound3D == nullptr) return true;
  SeekWhilePlaying(frame);
  return Failure().empty();
}

void TQvStreamedSound::Run() {
  for (;;) {
    TFeed fed;
    {
      std::lock_guard<std::mutex> decoder(DecoderLock_);
      int64_t frame = 0;
      if (TakeRequest(frame)) SeekWhilePlaying(frame);
      fed = Feed();
    }
    std::unique_lock<std::mutex> w(WakeLock_);
    if (Stop_) return;
    if ((fed == fdFed && !Kicked_) || Requested_) continue;
    // The ring is full or the file is done: look again a little later, or
    // at once when a seek or the end of the sound asks.
    // A chunk's room comes every 93 ms at 44.1 kHz; the ring is seconds
    // ahead, so a little late costs nothing.
    const auto wait = fed == fdEnded ? std::chrono::milliseconds(200) : std::chrono::milliseconds(40);
    Wake_.wait_for(w, wait, [this] { return Stop_ || Kicked_; });
    if (Stop_) return;
    Kicked_ = false;
  }
}

bool TQvStreamedSound::KeepUp(int32_t Frames) {
  std::lock_guard<std::mutex> decoder(DecoderLock_);
  if (Sound3D == nullptr) return false;
  // A seek asked for since the last pass goes first, as the worker would
  // carry it out: offline, at this very pass, whatever the machine's speed.
  int64_t target = 0;
  if (TakeRequest(target)) SeekWhilePlaying(target);
  for (;;) {
    {
      TQv3DAudioLockScope scene(*Audio3D_);
      if (Sound3D->Ready(Audio3D_->Renderer->PassTime(Frames))) return true;
    }
    // Idle: the ring is full as far as its history lets it be.
    if (Feed() != fdFed) break;
  }
  TQv3DAudioLockScope scene(*Audio3D_);
  return Sound3D->Ready(Audio3D_->Renderer->PassTime(Frames));
}

void TQvStreamedSound::Prefill() {
  const int64_t target = static_cast<int64_t>(kPrefillSeconds * Format.Frequency);
  for (int64_t done = 0; done < target;) {
    int64_t before;
    {
      TQv3DAudioLockScope scene(*Audio3D_);
      before = Sound3D->Room();
    }
    if (Feed() != fdFed) break;
    int64_t after;
    {
      TQv3DAudioLockScope scene(*Audio3D_);
      after = Sound3D->Room();
    }
    done += std::max<int64_t>(before - after, 1);
  }
}

void TQvStreamedSound::Open(const std::string& APath, bool ALoop, std::unique_ptr<TFileStream> File) {
  if (Sound3D != nullptr) throw Exception("a streamed sound opens once");
  if (Audio3D_ == nullptr || !Audio3D_->Renderer) throw Exception("there is no output to play on");
  Path = APath;
  Loop_.store(ALoop);
  std::lock_guard<std::mutex> decoder(DecoderLock_);
  Reopen(std::move(File));
  const double rate = Format.Frequency;
  const auto history = static_cast<int64_t>(std::ceil(HistorySeconds * rate));
  const int64_t capacity = history + static_cast<int64_t>(std::ceil(AheadSeconds * rate));
  if (capacity * 2 * static_cast<int64_t>(Format.Channels) * static_cast<int64_t>(sizeof(float)) > kMaxRingBytes ||
      capacity * 16 > std::numeric_limits<int32_t>::max())
    throw Exception("its format (" + std::to_string(Format.Channels) + " channels at " +
                    std::to_string(Format.Frequency) + " Hz) is too large to stream");
  Chunk_.assign(static_cast<size_t>(kChunkFrames) * Format.Channels, 0.0f);
  auto sound = std::make_unique<TQv3DStreamSound>(static_cast<const TQvAudioParameters&>(Format),
                                                  static_cast<int32_t>(capacity), static_cast<int32_t>(history));
  Sound3D = sound.get();
  try {
    Prefill();
  } catch (...) {
    Sound3D = nullptr;
    throw;
  }
  {
    TQv3DAudioLockScope scene(*Audio3D_);
    Audio3D_->Renderer->Sounds->Add(sound.get());
  }
  (void)sound.release();  // the renderer's list owns it now
  Worker_ = std::make_unique<TWorker>(*this);
  Worker_->Start();
}

bool TQvStreamedSound::SeekByIndex(int64_t First) {
  auto* decoder = dynamic_cast<TQvMirovexDecoder*>(Source_->Decoder.get());
  if (decoder == nullptr || decoder->Instance == nullptr || !ExactTimestamps(decoder->Instance->FormatName))
    return false;
  const int64_t rate = Format.Frequency;
  // A second before the target: lossy codecs need what came before to
  // decode the frames they overlap with, exactly as from the start.
  const int64_t ms = std::max<int64_t>(0, First * 1000 / rate - kPrerollMs);
  if (decoder == nullptr || ms > std::numeric_limits<int32_t>::max() - 1) return false;
  // At or before the target (the current time given after it).
  if (!decoder->Seek(static_cast<int32_t>(ms + 1), static_cast<int32_t>(ms))) return false;
  const size_t channels = Format.Channels;
  const uint32_t bits = Format.BitDepth;
  int64_t at = -1;  // the file frame of the next frame decoded
  for (;;) {
    const TQvDecodeResult r = decoder->Decode();
    if (r == drEnd) break;
    if (r == drCorrupt) {
      Corrupt_ = true;
      break;
    }
    if (r != drPacket) continue;
    TQvPacket packet;
    decoder->GetPacket(packet);
    if (at < 0) {
      at = packet.Frame;
      if (at < 0 || at > First) return false;
    }
    const size_t count = packet.Size > 0 ? static_cast<uint32_t>(packet.Size) / (bits / 8) : 0;
    const auto frames = static_cast<int64_t>(count / channels);
    if (at + frames > First) {
      Pending_.resize(count);
      PacketToFloats(packet, bits, Pending_.data());
      PendingAt_ = static_cast<size_t>(First - at) * channels;
      RepeatFrames_ = First;
      return true;
    }
    at += frames;
  }
  // The file ends before First: so does the stream, at once.
  if (at < 0) return false;
  RepeatFrames_ = at;
  return true;
}

void TQvStreamedSound::PositionSource(int64_t First) {
  Reopen();
  if (First <= 0) return;
  // The WAV reader seeks by time to the exact frame: down to a millisecond
  // that is a whole frame (every 10 ms at 44100 Hz), where it lands
  // exactly, then decoded forward to the frame.
  int64_t landed = 0;
  if (dynamic_cast<TQvWAVDecoder*>(Source_->Decoder.get()) != nullptr) {
    const int64_t rate = Format.Frequency;
    const int64_t grain = 1000 / std::gcd<int64_t>(rate, 1000);
    const int64_t ms = First * 1000 / rate / grain * grain;
    if (ms > 0 && ms <= std::numeric_limits<int32_t>::max() && Source_->Decoder->Seek(0, static_cast<int32_t>(ms)))
      landed = ms * Format.Frequency / 1000;
  } else if (SeekByIndex(First)) {
    return;
  } else {
    // Where the seek landed is not known: decoded from the start, exactly.
    Reopen();
  }
  RepeatFrames_ = landed;
  for (int64_t skip = First - landed; skip > 0;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(skip, kChunkFrames));
    const int32_t got = DecodeFrames(Chunk_.data(), n);
    if (got < n) break;  // past the end: the stream ends at once
    skip -= got;
  }
}

bool TQvStreamedSound::Seek(int64_t Frame, bool ALoop) {
  Frame = std::max<int64_t>(Frame, 0);
  std::lock_guard<std::mutex> decoder(DecoderLock_);
  if (Sound3D == nullptr) return false;
  int64_t dropped = 0;
  (void)TakeRequest(dropped);
  Loop_.store(ALoop);
  {
    std::lock_guard<std::mutex> g(FailureLock_);
    Failure_.clear();
  }
  AtEnd_ = false;
  // One frame before the target is decoded too: the curve at the target
  // needs the frame before it, as the static sound has it.
  const int64_t first = Frame > 0 ? Frame - 1 : 0;
  const auto lead = static_cast<int32_t>(Frame - first);
  try {
    PositionSource(first);
  } catch (const std::exception& E) {
    {
      TQv3DAudioLockScope scene(*Audio3D_);
      Sound3D->Restart(first, lead);
    }
    Fail(std::string("the file cannot be read again: ") + E.what());
    return false;
  }
  {
    TQv3DAudioLockScope scene(*Audio3D_);
    Sound3D->Restart(first, lead);
  }
  Prefill();
  Kick();
  return true;
}

void TQvStreamedSound::SeekWhilePlaying(int64_t Frame) {
  const int64_t first = Frame > 0 ? Frame - 1 : 0;
  const auto lead = static_cast<int32_t>(Frame - first);
  // The first moments at the target, decoded while the old place plays on.
  const auto want = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(kPrefillSeconds * Format.Frequency) + lead, Sound3D->Length / 2));
  int32_t got = 0;
  try {
    PositionSource(first);
    Stage_.resize(static_cast<size_t>(want) * Format.Channels);
    got = DecodeFrames(Stage_.data(), want);
  } catch (const std::exception& E) {
    Fail(std::string("the file cannot be read again: ") + E.what());
    return;
  }
  {
    std::lock_guard<std::mutex> g(FailureLock_);
    Failure_.clear();
  }
  AtEnd_ = false;
  const bool ended = got < want && !Loop_.load() && !Corrupt_;
  TQv3DAudioLockScope scene(*Audio3D_);
  Sound3D->BlendFromPosition(Stage_.data(), got, lead, CrossFrames);
  Sound3D->Restart(first, lead);
  Sound3D->Append(Stage_.data(), got);
  // A target at or past the end: the stream ends there, in this same take.
  if (ended) {
    AtEnd_ = true;
    Sound3D->Finish();
  }
}

#pragma once
// The 3D audio object, which builds and owns the output chain of a 3D scene
// (renderer -> output adapter -> driver output -> stream driver), and the
// static sound, which decodes a whole source into floats and hands it to the
// renderer as one 3D sound that any number of emitters can play at once.
//
// Lock order: a static sound takes its own Lock before the renderer's lock
// (TQv3DAudio::Lock); the audio thread takes only the renderer's.
#include <cstdint>
#include <memory>
#include <string>

#include "audio/QvAudio.h"
#include "decode/QvDecoderClasses.h"
#include "foundation/CrPersistent.h"
#include "foundation/QvTypes.h"
#include "graph/QvFilterGraph.h"
#include "graph/QvOfflineOutput.h"
#include "platform/Classes.h"
#include "platform/Lists.h"
#include "platform/MappedMemory.h"
#include "render/Qv3DAudioRenderer.h"
#include "render/QvAudioSpline.h"
#include "scene3d/Qv3DAudioFilters.h"
#include "store/CrDataStore.h"

class TQvCuebank;

class TQv3DAudio {
public:
  // Stores the settings; DeviceId -1 means the audio object's device.
  // Builds nothing: Setup does.
  TQv3DAudio(TQvAudio* Audio, uint8_t Channels, int32_t Frequency, int32_t BitDepth, int32_t DeviceId = -1);
  // Shuts the chain down. Sounds that use this object are freed before it.
  virtual ~TQv3DAudio();
  TQv3DAudio(const TQv3DAudio&) = delete;
  TQv3DAudio& operator=(const TQv3DAudio&) = delete;

  // Builds the chain and starts the output. False when the driver makes no
  // stream driver or that refuses to open; nothing stays built then. May be
  // repeated (it shuts the previous chain down first).
  bool Setup();
  // Builds the chain with an offline output in place of the driver output:
  // no driver, no device and no audio thread; the caller pulls each pass
  // with OfflineOutput->Render. The audio object is not needed (it may be
  // null). May be repeated, as Setup.
  void SetupOffline();
  // Detaches the adapter, then frees output (driver or offline), adapter,
  // stream driver and renderer in this order.
  void Shutdown();
  // The PCM format of the output: Frequency, the renderer's channel count
  // (Channels while there is no renderer), BitDepth; Reserved 0.
  void GetOutputFormat(TQvAudioParametersEx& P) const;
  // The renderer's recursive lock, shared with the audio thread. Every
  // change to the renderer's sounds or to emitters made on another thread
  // happens between them. Without a renderer there is nothing to guard and
  // both do nothing.
  void Lock();
  void Unlock();

  TQvAudio* Audio;  // not owned; its Driver makes the stream driver
  std::unique_ptr<TQv3DSoundRenderer> Renderer;
  std::unique_ptr<TQv3DOutputFilterAdapter> OutputAdapter;
  std::unique_ptr<TQvStreamDriver> StreamDriver;
  std::unique_ptr<TQvDriverOutput> DriverOutput;
  std::unique_ptr<TQvOfflineOutput> OfflineOutput;  // instead of the two above, after SetupOffline
  int32_t Frequency;
  int32_t BitDepth;
  uint8_t Channels;  // 1, 2, 4, 6 or 8 for a speaker layout
  int32_t DeviceId;
  // The output latency (ms) Setup asks the stream driver for; 0 for the
  // driver's own choice.
  uint32_t LatencyMs = 0;
};

// Holds the renderer's lock of a 3D audio object for a scope.
class TQv3DAudioLockScope {
public:
  explicit TQv3DAudioLockScope(TQv3DAudio& A) : A_(A) { A_.Lock(); }
  ~TQv3DAudioLockScope() { A_.Unlock(); }
  TQv3DAudioLockScope(const TQv3DAudioLockScope&) = delete;
  TQv3DAudioLockScope& operator=(const TQv3DAudioLockScope&) = delete;

private:
  TQv3DAudio& A_;
};

// A sound decoded completely into memory. OpenFile (inherited) attaches a
// file, Prepare decodes it and adds its 3D sound to the renderer; Close
// removes the 3D sound with every emitter playing it and releases the
// source.
class TQvStaticSound : public TQvCustomAudioObject {
public:
  // The most frames one sound may hold: what a 3D sound may be long (the
  // renderer's kernels form offsets of 16 per frame in 32 bits).
  static constexpr int32_t MaxFrames = INT32_MAX / static_cast<int32_t>(sizeof(TQvSplineSegment));

  explicit TQvStaticSound(TQv3DAudio* Audio3D);
  // Under Lock: closes without notification, then the base releases the rest.
  ~TQvStaticSound() override;

  // Milliseconds of Samples rounded to nearest (ties to even); -1 without samples.
  int32_t GetLength() override;
  // Decodes the attached source (state aoOpened) and makes the 3D sound.
  // False, with nothing changed, when no source is attached, there is no
  // output chain to play on, or no registered decoder delivers usable
  // samples. Exceptions of a decoder or the source pass through, as do
  // those of DecodeSource.
  bool Prepare() override;
  // Sets aoClosed (notified), then ReleaseSound3D.
  void Close() override;

  // Decodes the source with the first registered decoder class, in
  // registration order, that opens it with a usable format (OpenDecoder
  // with UsableFormat); true when it delivered. On success Samples and
  // Format hold the result; otherwise both stay as they were. A source
  // longer than MaxFrames raises EQvTooLong, without asking another class:
  // before decoding when the decoder's stated length says so, else as soon
  // as the frames decoded pass it. A rate above QvMaxSoundFrequency raises
  // EQvUnplayableFormat before decoding.
  bool DecodeSource();
  // The frames the source holds as its container states them (a WAV file's
  // also bounded by the bytes left in it), a little under rather than over;
  // -1 when the decoder cannot tell.
  int64_t StatedFrames(TQvDecoder& Decoder, const TQvAudioParametersEx& Info);
  // Makes Sound3D from Samples and adds it to the renderer. False, making
  // nothing, without samples, channels or renderer, or beyond MaxFrames.
  bool CreateSound3D();
  // Removes Sound3D from the renderer, which frees it and its emitters
  // once what they play has faded out over the next pass; then frees
  // Samples (the 3D sound holds its own share until then) and releases the
  // source.
  void ReleaseSound3D();

  // Store persistence, under Lock. SaveToNode appends a "sound" node to
  // Parent with "name", "fmt" ("freq", "bits", "chan") and, when there are
  // samples, "data" with their bytes; it returns that node. LoadFromNode
  // closes the sound and takes name, format and samples from such a node;
  // with samples and a usable channel count it makes the 3D sound and
  // becomes aoPrepared, otherwise it stays aoClosed without one.
  TCrStoreNode* SaveToNode(TCrStoreNode& Parent);
  void LoadFromNode(TCrStoreNode& Node);
  // Whether a loaded format can be played: a rate above 0 and at most
  // QvMaxSoundFrequency, 1 to MaxStoredChannels channels
  // (what a WAV header can carry), and beyond the 8 of the largest speaker
  // layout only when the samples fill at least one frame. A list file is
  // outside input, and the 3D sound allocates per channel: a small file
  // must not make it allocate without bound.
  static constexpr uint32_t MaxStoredChannels = 65535;
  bool StoredFormatPlayable() const;

  // Once in the renderer's Sounds, the list frees it.
  TQv3DStaticSound* Sound3D = nullptr;
  // 32-bit floats, interleaved; a frame is Format.Channels * 4 bytes. A
  // mapped memory stream: decoding grows it without copying and it holds
  // exactly the pages of its samples. Sound3D plays these very floats and
  // holds the stream with this sound, so it lives while either needs it;
  // once shared it is never written again (a new decode or load makes a
  // new stream).
  std::shared_ptr<TMappedMemoryStream> Samples;
  TQvAudioParametersEx Format;  // as the decoder reported it, BitDepth the source's
  std::string Name;
  TQvCuebank* OwnerList = nullptr;  // the sound list that frees this sound, if any
  TQv3DAudio* Audio3D;              // not owned
  bool Decoded = false;             // a decoder delivered the samples
  // Where damaged data ended the decode (the sound holds the frames before
  // it, faded out at the end); -1 when the source decoded to its end.
  int64_t CorruptFrame = -1;

private:
  // The samples found to hold only numbers while they were written: the
  // 3D sound need not pass over them again.
  const TMappedMemoryStream* FiniteSamples_ = nullptr;
  // And those found within TQv3DStaticSound::BoundedLimit.
  const TMappedMemoryStream* BoundedSamples_ = nullptr;
};

// ===========================================================================
// Sound lists

// An ordered list of static sounds that play through one 3D audio object.
// It owns the sounds it made or loaded (their OwnerList is this list) and
// frees one whenever it is deleted from the list or the list is cleared;
// extracting a sound hands it to the caller. A freed sound takes its own
// lock, then the renderer's, to leave the scene, so the list holds neither
// while it frees. Used on one thread (the window's).
class TQvCuebank : public TList {
public:
  explicit TQvCuebank(TQv3DAudio* Audio3D);
  // Clears the list, which frees every owned sound.
  ~TQvCuebank() override;

  // A new sound made with Audio3D, named Name, owned by this list and
  // appended to it. The caller opens a source with it.
  TQvStaticSound* AddSound(const std::string& Name);
  TQvStaticSound* Items(int32_t Index) const { return static_cast<TQvStaticSound*>(Get(Index)); }
  TQvStaticSound* operator[](int32_t Index) const { return Items(Index); }

  // Append the sounds stored under Node (its children named "sound", in
  // order), in a store stream, or in a store file. Loading never clears the
  // list; on an error the sounds appended before it stay.
  void LoadFromNode(TCrStoreNode& Node);
  void LoadFromStream(TStream& Stream);
  void LoadFromFile(const std::string& FileName);
  // A "cuebank" node with one "sound" child per sound, appended to Parent;
  // the overload without a parent makes a new root for the caller.
  TCrStoreNode* SaveToNode(TCrStoreNode& Parent);
  std::unique_ptr<TCrStoreNode> SaveToNode();
  void SaveToStream(TStream& Stream);
  // Replaces FileName, but only once the whole list is written: the store
  // goes to a temporary file beside it, renamed over it at the end, so a
  // failed or interrupted save leaves the previous file intact.
  void SaveToFile(const std::string& FileName);

  TQv3DAudio* Audio3D;  // not owned

protected:
  void Notify(void* Ptr, TListNotification Action) override;

private:
  // Appends a sound this list owns; frees it when appending fails.
  TQvStaticSound* Adopt(std::unique_ptr<TQvStaticSound> Sound);
};

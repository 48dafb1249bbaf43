#pragma once
// Quenvo for programs: an engine, sounds decoded into memory, and voices
// that play them at places around a listener.
//
//   quenvo::Engine engine;
//   quenvo::Sound step = engine.load("step.wav");
//   quenvo::Voice v = step.play({.position = {2, 0, -1}});
//   v.set_position({-2, 0, -1});
//
// Coordinates are right-handed world coordinates: x to the right, y up and
// -z forward, as in OpenAL and OpenGL. Distances are in metres.
//
// Threads: every call may come from any thread, unless its note says
// otherwise. The engine renders on its own audio thread and runs the
// handlers it is given (Voice::on_end) on its one event thread, one at a
// time and in order; a handler may call any function here, and may destroy
// the Engine.
//
// The classes under this front (TQvAudio, TQv3DAudio, TQvStaticSound, ...)
// stay public for programs that need the layer below.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenvo {

namespace detail {
struct Core;
struct SoundData;
}  // namespace detail

// What every failing call throws; what() is the engine's message.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Vec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct EngineOptions {
  int channels = 2;       // 1, 2, 4, 6 or 8 output channels (speaker layouts)
  int frequency = 48000;  // output sample rate in Hz
  int bits = 16;          // output sample size: 8, 16 or 32
};

struct PlayOptions {
  Vec3 position;       // world coordinates of the voice
  float gain = 1.0f;   // linear; 0 is silent
  float pitch = 1.0f;  // playback speed factor, greater than 0
  bool loop = false;   // repeats until stop()
  // Plays unpanned and without distance attenuation. A sound of more than
  // one channel always plays this way: only mono sounds are positioned.
  bool direct = false;
};

class Voice;

// A sound decoded completely into memory, or streamed from its file
// (Engine::stream). A shared handle: copies refer to
// the same sound, which lives while a handle or a playing voice of it
// exists. A default-constructed Sound is empty.
// Thread safety: any thread. Callback safety: may be called from on_end.
class Sound {
public:
  Sound() = default;

  double length() const;  // seconds
  int channels() const;
  int frequency() const;            // the sound's own sample rate in Hz
  const std::string& name() const;  // the file name it was loaded from, or its name in a bank
  explicit operator bool() const { return d_ != nullptr; }

  // Starts a voice of this sound. A sound of more than one channel plays
  // direct (unpanned) whatever the options say; give positioned sounds one
  // channel. Throws Error on an empty handle, when the engine is gone, or
  // when the sound holds no samples.
  // A streamed sound (Engine::stream) has one position, shared by all its
  // voices: a new voice joins where the stream is (at its start once it
  // has played to the end), and a voice's pitch is the stream's. Looping is
  // the stream's too: a play whose loop differs restarts the stream where
  // it is in the new mode. Its voices end together, when the stream does.
  Voice play(const PlayOptions& options = {}) const;

  // Whether this sound is streamed from its file rather than held in memory.
  bool streamed() const;
  // Streamed sounds: plays on from seconds into the file (past the end: the
  // stream ends), exact to the frame. A WAV file seeks at once; a file the
  // media library decodes is decoded forward from its start, on the calling
  // thread, as long as loading the file up to there. Throws Error for a sound that
  // is not streamed, when the engine is gone or when the file cannot be
  // read again (the stream then ends with its voices).
  void seek(double seconds);
  // Streamed sounds: the render passes that found no decoded frames and
  // played silence (the stream then waits and plays on at its pitch); 0
  // for other sounds.
  uint64_t underruns() const;
  // Streamed sounds: why the stream ended early (a read error, a file cut
  // short, replaced or removed while it played); empty while nothing went
  // wrong and for other sounds.
  std::string stream_error() const;

private:
  friend class Engine;
  Voice PlayStreamed(detail::Core& C, const PlayOptions& options) const;
  explicit Sound(std::shared_ptr<detail::SoundData> d) : d_(std::move(d)) {}
  std::shared_ptr<detail::SoundData> d_;
};

// A handle to one playing instance of a sound. It stays valid after the
// voice has ended and after the engine has gone: the setters and stop() then
// do nothing and playing() is false.
// Thread safety: any thread. Callback safety: may be called from on_end.
class Voice {
public:
  Voice() = default;

  void set_position(const Vec3& position);
  void set_gain(float gain);
  void set_pitch(float pitch);  // values <= 0 are ignored
  // Ends the voice (a looping one too); its on_end handler then runs.
  void stop();
  bool playing() const;
  // Runs handler once when the voice ends (its last sample was played or
  // stop() was called), on the engine's event thread. Set on a voice that
  // has already ended, it runs soon on that thread. A second call replaces
  // the handler. Handlers do not run once the Engine is being destroyed.
  // What a handler throws is dropped on the event thread.
  void on_end(std::function<void()> handler);
  // Nonzero for a voice that was started; unique over the engine's life.
  uint64_t id() const { return id_; }

private:
  friend class Sound;
  friend class Engine;
  Voice(std::weak_ptr<detail::Core> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  std::weak_ptr<detail::Core> core_;
  uint64_t id_ = 0;
};

// The engine: starts the engine's units, picks the output driver and device
// and builds the 3D output chain. At most one Engine exists at a time (the
// units are process-wide); constructing a second throws Error. Destroying it
// stops the output, ends every voice and frees every sound's samples (Sound
// handles keep their name and format); no handler runs afterwards.
// Destroyed by one of its handlers, it is gone at once (its voices do
// nothing, its sounds no longer play) and the output stops just after the
// handler returns; a new Engine constructed meanwhile waits for that (up
// to 10 s, then throws Error). Constructing one inside that same handler
// throws Error.
// Thread safety: any thread, but not while it is being destroyed.
class Engine {
public:
  Engine() : Engine(EngineOptions{}) {}
  explicit Engine(const EngineOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decodes the whole file. Throws Error naming the file and the reason
  // (missing, unreadable, a directory, no decoder reads it). progress, if
  // given, is told the fraction decoded so far (0 to 1) on the calling
  // thread.
  // Thread safety: any thread. Callback safety: may be called from a
  // handler, but the handlers after it wait while it decodes.
  Sound load(const std::string& path, const std::function<void(double)>& progress = {});

  // Opens the file for playing as it is decoded: a worker thread keeps a
  // few seconds decoded ahead of its position, so a long file plays at once
  // and takes memory that does not grow with its length. Throws Error as
  // load does. A streamed sound cannot be saved in a bank.
  // Thread safety: any thread. Callback safety: may be called from a
  // handler (it decodes only the first quarter second).
  Sound stream(const std::string& path);

  // The sounds of a sound list file (the format cuebank saves as list.qcb),
  // in order. Throws Error with the store's message when it cannot be read.
  std::vector<Sound> load_bank(const std::string& path);
  // Writes sounds to a sound list file. The file is replaced only once the
  // whole list is written: a failed save leaves the previous file intact.
  void save_bank(const std::string& path, const std::vector<Sound>& sounds);
  // Thread safety (both): any thread; the sounds may be playing meanwhile.
  // Callback safety: as load.

  // The listener in world coordinates: its position, the direction it faces
  // and its up direction (they need not be unit length; up must not be
  // parallel to forward). Defaults: origin, facing -z, y up.
  void set_listener(const Vec3& position, const Vec3& forward = {0, 0, -1}, const Vec3& up = {0, 1, 0});
  void set_listener_gain(float gain);  // master gain, linear
  // Thread safety (both): any thread. Callback safety: may be called from a
  // handler. Non-finite values throw Error.

  // A handle to the voice with this id (see Voice::id); an unknown id gives
  // a handle that does nothing.
  Voice voice(uint64_t id) const;

  int channels() const;
  int frequency() const;

private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quenvo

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
// The engine renders on its own audio thread and runs the handlers it is
// given (Voice::on_end) on its one event thread, one at a time and in order.
//
// The note above every function (or above a few declarations together)
// ends with its contract, four keys in this order, short ones on one line:
//   Threads:      the threads that may call it.
//   In a handler: whether a handler may call it.
//   Errors:       what it throws, and when; quenvo::Error unless it says
//                 otherwise. A call that allocates may also throw
//                 std::bad_alloc.
//   Repeat:       what a second call does, and a call on a handle that is
//                 over (a voice that has ended, a sound or voice whose
//                 engine is gone).
//
// The classes under this front (TQvAudio, TQv3DAudio, TQvStaticSound, ...)
// stay public for programs that need the layer below.
#include <cstddef>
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
  int frequency = 48000;  // output sample rate in Hz, 8000 to 384000
  int bits = 16;          // output sample size: 8, 16 or 32 (the device's; not used offline)
  // No driver and no device: the program pulls the output with
  // Engine::render, as fast as the machine allows (see there).
  bool offline = false;
  // Treble lost with distance: 0.05 dB per metre at 5 kHz times this, 0 to
  // 10 (see Engine::set_air_absorption); 0 changes nothing.
  float air_absorption = 0.0f;
  // Binaural output for headphones (2 channels): every positioned mono
  // voice is heard through the pair of head-related transfer functions of
  // its direction from the listener, read from the SOFA file hrtf
  // (SimpleFreeFieldHRIR); empty: the data set libmysofa installs as its
  // default. Direct voices and sounds of more than one channel play as in
  // the stereo layout.
  bool binaural = false;
  std::string hrtf{};
};

// A filter of linear gains: overall, at 5 kHz and above (a high shelf),
// and at 250 Hz and below (a low shelf). gain_hf < 1 is a low-pass,
// gain_lf < 1 a high-pass, both a band-pass. gain is 0 or more; the shelf
// gains are 0 to 1 (below 0.001 they act as 0.001, -60 dB).
struct Filter {
  float gain = 1.0f;
  float gain_hf = 1.0f;
  float gain_lf = 1.0f;
};

struct PlayOptions {
  Vec3 position = {};  // world coordinates of the voice
  float gain = 1.0f;   // linear; 0 is silent
  float pitch = 1.0f;  // playback speed factor, greater than 0
  bool loop = false;   // repeats until stop()
  // Plays unpanned and without distance attenuation. A sound of more than
  // one channel always plays this way: only mono sounds are positioned.
  bool direct = false;
  // What stands between the voice and the ear; positioned voices only (see
  // Voice::set_filter, set_occlusion, set_direction and set_cone).
  Filter filter = {};
  float occlusion = 0.0f;  // 0 to 1
  Vec3 direction = {};     // the way the voice faces; all 0: it sounds alike in every direction
  float cone_inner_deg = 360.0f, cone_outer_deg = 360.0f;   // full angles, 0 <= inner <= outer <= 360
  float cone_outer_gain = 0.0f, cone_outer_gain_hf = 1.0f;  // beyond the outer cone, 0 to 1
};

class Voice;

// A sound decoded completely into memory (Engine::load, Engine::load_bank),
// or streamed from its file (Engine::stream). A shared handle: copies refer
// to the same sound, which lives while a handle or a playing voice of it
// exists. A default-constructed Sound is empty. Once its engine is gone a
// handle keeps the sound's name, length and format, and no longer plays.
class Sound {
public:
  // An empty handle.
  // Threads: any. In a handler: yes. Errors: none. Repeat: -.
  Sound() = default;

  // The four below: 0 (name: empty) for an empty handle.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  double length() const;            // seconds
  int channels() const;             // channels per frame
  int frequency() const;            // the sound's own sample rate in Hz
  const std::string& name() const;  // the file name it was loaded from, or its name in a bank

  // Whether the handle names a sound.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  explicit operator bool() const { return d_ != nullptr; }

  // Starts a voice of this sound. A sound of more than one channel plays
  // direct (unpanned) whatever the options say; give positioned sounds one
  // channel.
  // A streamed sound (Engine::stream) has one position, shared by all its
  // voices: a new voice joins where the stream is (at its start once it
  // has played to the end), and a voice's pitch is the stream's. Looping is
  // the stream's too: a play whose loop differs restarts the stream where
  // it is in the new mode. Its voices end together, when the stream does.
  // Threads: any.
  // In a handler: yes.
  // Errors: an empty handle; a position that is not finite, a gain that is
  //   not finite or is negative, a pitch that is not finite or not greater
  //   than 0, a filter, occlusion, direction or cone that its setter in
  //   Voice refuses; its engine gone or being destroyed; a sound that holds no
  //   samples (from a bank, stored with rate 0) or that cannot play looping
  //   and not looping at once (its samples are not in memory); a streamed
  //   sound whose file cannot be read again to restart it.
  // Repeat: each call starts another voice.
  Voice play(const PlayOptions& options = {}) const;

  // Whether this sound is streamed from its file rather than held in
  // memory; false for an empty handle and once its engine is gone.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  bool streamed() const;
  // Streamed sounds: plays on from seconds into the file (past the end: the
  // stream ends), exact to the frame. A WAV file seeks at once; a file the
  // media library decodes is decoded forward from its start, on the calling
  // thread, as long as loading the file up to there.
  // Threads: any.
  // In a handler: yes, but the handlers after it wait while it decodes.
  // Errors: an empty handle; seconds not finite or negative; its engine
  //   gone or being destroyed; a sound that is not streamed; a file that
  //   cannot be read again (the stream then ends with its voices).
  // Repeat: each call moves the stream again.
  void seek(double seconds);
  // Streamed sounds: the render passes that found no decoded frames and
  // played silence (the stream then waits and plays on at its pitch); 0
  // for other sounds, an empty handle and once the engine is gone.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the count so far.
  uint64_t underruns() const;
  // Streamed sounds: why the stream ended early (a read error, a file cut
  // short, replaced or removed while it played); empty while nothing went
  // wrong, for other sounds, an empty handle and once the engine is gone.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same reason.
  std::string stream_error() const;

private:
  friend class Engine;
  Voice PlayStreamed(detail::Core& C, const PlayOptions& options) const;
  explicit Sound(std::shared_ptr<detail::SoundData> d) : d_(std::move(d)) {}
  std::shared_ptr<detail::SoundData> d_;
};

// A handle to one playing instance of a sound. It stays valid after the
// voice has ended and after the engine has gone, as does a default one: a
// call on it then does nothing and playing() is false. The values a call
// is given are checked first, so a bad one throws all the same.
class Voice {
public:
  // A handle that names no voice (id 0).
  // Threads: any. In a handler: yes. Errors: none. Repeat: -.
  Voice() = default;

  // Moves the voice (world coordinates).
  // Threads: any. In a handler: yes.
  // Errors: a coordinate that is not finite, whatever the voice's state.
  // Repeat: the last position holds; nothing once the voice is over.
  void set_position(const Vec3& position);
  // The voice's linear gain.
  // Threads: any. In a handler: yes.
  // Errors: a gain that is not finite or is negative, whatever the voice's state.
  // Repeat: the last gain holds; nothing once the voice is over.
  void set_gain(float gain);
  // The voice's filter (see Filter). Like every change below, it moves
  // there over one render pass, without clicks. Positioned voices only; a
  // voice that plays direct (unpanned) keeps it for nothing.
  // Threads: any. In a handler: yes.
  // Errors: gain not finite or negative; gain_hf or gain_lf not finite or
  //   outside 0 to 1; whatever the voice's state.
  // Repeat: the last filter holds; nothing once the voice is over.
  void set_filter(const Filter& filter);
  // Occlusion from 0 (a clear way to the ear) to 1 (a wall between): the
  // whole sound falls by 6 dB times it, its treble (5 kHz) by a further
  // 24 dB times it, on top of the voice's filter.
  // Threads: any. In a handler: yes.
  // Errors: a value that is not finite or outside 0 to 1, whatever the voice's state.
  // Repeat: the last value holds; nothing once the voice is over.
  void set_occlusion(float occlusion);
  // The way the voice faces (world coordinates, any length); all 0: it
  // sounds alike in every direction, as before a direction was given.
  // Threads: any. In a handler: yes.
  // Errors: a coordinate that is not finite, whatever the voice's state.
  // Repeat: the last direction holds; nothing once the voice is over.
  void set_direction(const Vec3& direction);
  // The voice's sound cone: full angles in degrees around its direction.
  // Inside half the inner angle it is heard as it is; beyond half the
  // outer one with outer_gain and, at 5 kHz, outer_gain_hf on top; between,
  // the gains go linearly with the angle. No direction: no cone.
  // Threads: any. In a handler: yes.
  // Errors: an angle that is not finite or outside 0 to 360, inner greater
  //   than outer, a gain that is not finite or outside 0 to 1; whatever the
  //   voice's state.
  // Repeat: the last cone holds; nothing once the voice is over.
  void set_cone(float inner_deg, float outer_deg, float outer_gain, float outer_gain_hf = 1.0f);
  // The voice's playback speed factor; for a voice of a streamed sound, the
  // stream's (every voice of it).
  // Threads: any. In a handler: yes.
  // Errors: none: a pitch that is not finite or not greater than 0 is ignored.
  // Repeat: the last pitch holds; nothing once the voice is over.
  void set_pitch(float pitch);
  // Ends the voice (a looping one too); its on_end handler then runs on the
  // event thread, not within stop().
  // Threads: any. In a handler: yes, its own voice's too (over already).
  // Errors: none.
  // Repeat: nothing; the handler runs once.
  void stop();
  // Whether the voice still plays: false once it has ended or was stopped,
  // once its engine is gone or being destroyed, and for a default handle.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the state now.
  bool playing() const;
  // Runs handler once when the voice ends (its last sample was played or
  // stop() was called), on the engine's event thread. An empty handler
  // takes the one set away. Handlers do not run once the Engine is being
  // destroyed. What a handler throws is dropped on the event thread.
  // Threads: any. In a handler: yes.
  // Errors: none.
  // Repeat: while the voice plays, the handler replaces the one set
  //   before; on a voice that has ended, each call's handler runs once,
  //   soon, on the event thread; on a default handle, or once the engine
  //   is gone or being destroyed, the handler never runs.
  void on_end(std::function<void()> handler);
  // Nonzero for a voice that was started; never given to another voice in
  // the process, so an id kept past its engine names no voice of the next.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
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
// units are process-wide). Destroying it stops the output, ends every voice
// and frees every sound's samples (Sound handles keep their name and
// format); no handler runs afterwards.
// Destroyed by one of its handlers, it is gone at once (its voices do
// nothing, its sounds no longer play) and the output stops just after the
// handler returns; a new Engine constructed meanwhile waits for that.
// Its functions may be called on any thread while it exists; calling one
// while it is being destroyed, or after, is the caller's error (the object
// is gone), as for any C++ object.
class Engine {
public:
  // With the default options: 2 channels, 48000 Hz, 16 bits.
  // Threads, In a handler, Errors, Repeat: as the constructor below.
  Engine() : Engine(EngineOptions{}) {}
  // Threads: any.
  // In a handler: no: it throws, since that handler's engine still exists
  //   or is still being torn down.
  // Errors: channels not 1, 2, 4, 6 or 8; frequency outside 8000 to 384000;
  //   bits not 8, 16 or 32; air_absorption not finite or outside 0 to 10; binaural with channels other than 2;
  //   an HRTF data set that cannot be used (the message names the file and
  //   why: missing, unreadable, not SOFA, another convention); another Engine exists; the previous Engine,
  //   destroyed by its own handler, still tears down after 10 s; no output
  //   driver could be set up; the device does not open in this format; any
  //   other failure to start (as "cannot start the engine: ..."). An
  //   offline engine opens no driver or device, so it needs neither.
  // Repeat: while one exists, another throws; once it is destroyed, a new
  //   one starts the units again.
  explicit Engine(const EngineOptions& options);
  // Threads: any, once no other call on this object runs or follows. It
  //   waits for a handler that is running to return (unless called by it).
  // In a handler: yes: see the class note.
  // Errors: none.
  // Repeat: - (the Sound and Voice handles it made stay harmless: see theirs).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Decodes the whole file. progress, if given, is told the fraction
  // decoded so far (0 to 1) on the calling thread.
  // Threads: any.
  // In a handler: yes, but the handlers after it wait while it decodes.
  // Errors: naming the file and the reason: missing, unreadable, a
  //   directory, no decoder reads it; the engine being destroyed.
  // Repeat: each call decodes the file again, into a sound of its own.
  Sound load(const std::string& path, const std::function<void(double)>& progress = {});

  // Opens the file for playing as it is decoded: a worker thread keeps a
  // few seconds decoded ahead of its position, so a long file plays at once
  // and takes memory that does not grow with its length. A streamed sound
  // cannot be saved in a bank.
  // Threads: any.
  // In a handler: yes (it decodes only the first quarter second).
  // Errors: as load.
  // Repeat: each call opens the file again, as a stream of its own.
  Sound stream(const std::string& path);

  // The sounds of a sound list file (the format cuebank saves as list.qcb),
  // in order.
  // Threads: any. In a handler: yes, but the handlers after it wait.
  // Errors: naming the file: a directory, or the store's message when it
  //   cannot be read; the engine being destroyed.
  // Repeat: each call loads the sounds again, as sounds of their own.
  std::vector<Sound> load_bank(const std::string& path);
  // Writes sounds to a sound list file. The file is replaced only once the
  // whole list is written: a failed save leaves the previous file intact.
  // The sounds may be playing meanwhile.
  // Threads: any. In a handler: yes, but the handlers after it wait.
  // Errors: naming the file: an empty or streamed sound, or one whose
  //   engine is gone; a sound of another engine; the store's message when
  //   it cannot be written; the engine being destroyed.
  // Repeat: writes the file again.
  void save_bank(const std::string& path, const std::vector<Sound>& sounds);

  // Air absorption: every positioned voice loses treble with its distance,
  // 0.05 dB per metre at 5 kHz times factor (1 is ordinary air, the
  // treble 5 dB down at 100 m); 0, the default, changes nothing. It adds
  // to each voice's own filter and moves there over one render pass.
  // Threads: any. In a handler: yes.
  // Errors: a factor that is not finite or outside 0 to 10.
  // Repeat: the last factor holds.
  void set_air_absorption(float factor);

  // The listener in world coordinates: its position, the direction it faces
  // and its up direction (they need not be unit length). Defaults: origin,
  // facing -z, y up.
  // Threads: any. In a handler: yes.
  // Errors: a value that is not finite; forward of length 0, or up of
  //   length 0 or parallel to forward. The listener then stays as it was.
  // Repeat: the last listener holds.
  void set_listener(const Vec3& position, const Vec3& forward = {0, 0, -1}, const Vec3& up = {0, 1, 0});
  // The master gain, linear.
  // Threads: any. In a handler: yes.
  // Errors: a gain that is not finite or is negative.
  // Repeat: the last gain holds.
  void set_listener_gain(float gain);

  // A handle to the voice with this id (see Voice::id); an unknown id
  // (0, a voice that has ended, one of an earlier engine) gives a handle
  // that does nothing.
  // Threads: any. In a handler: yes. Errors: none. Repeat: an equal handle.
  Voice voice(uint64_t id) const;

  // The two below: as constructed.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  int channels() const;   // output channels
  int frequency() const;  // output sample rate in Hz
  // Whether the engine was opened with EngineOptions::offline.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  bool offline() const;
  // Whether the engine was opened with EngineOptions::binaural.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  bool binaural() const;

  // Binaural engines: the HRTF data set from the SOFA file at path (empty:
  // libmysofa's default) from the next render pass on. It is read and
  // prepared on the calling thread (a few tenths of a second) while the
  // old one plays on; every voice then crossfades from its old pair to its
  // new one, so there is no gap and no click.
  // Threads: any.
  // In a handler: yes, but the handlers after it wait while it reads.
  // Errors: an engine that is not binaural; a data set that cannot be used
  //   (the message names the file and why); the old one then stays.
  // Repeat: each call reads the file again.
  void set_hrtf(const std::string& path);

  // Offline engines: renders the next frames frames of the scene into out
  // (frames * channels() interleaved floats, 1 being full scale), as
  // fast as the machine allows. A call of up to 16384 frames is one render
  // pass, exactly the floats the device path hands its driver for a pull of
  // that size, bit for bit, and passes in the same sizes give the same
  // output every time; a longer call is rendered as passes of 16384 frames
  // and one of the rest. The scene's time (motion, Doppler, fades, a
  // sound's play position) moves on by the frames rendered, never by the
  // clock. A streamed sound is decoded on this thread where its decoder is
  // behind, so it never underruns here (unless one pass reaches further
  // than the few seconds a stream keeps ahead, as at a very high pitch).
  // Voices that end in a call have their on_end handlers run on the event
  // thread before it returns (after it, when it is called in a handler),
  // and no longer play.
  // Threads: any; calls on several threads render one after another.
  // In a handler: yes (its ending voices' handlers run after that handler).
  // Errors: an engine that is not offline; out null while frames is
  //   greater than 0; the engine being destroyed.
  // Repeat: each call renders the frames that follow; frames 0 does nothing.
  void render(float* out, std::size_t frames);

private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quenvo

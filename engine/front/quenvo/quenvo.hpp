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
#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "<quenvo/quenvo.hpp> needs C++20 or later: compile with -std=c++20 (or a later standard); C programs include <quenvo/quenvo.h>"
#endif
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

// The kind of failure an Error reports, for a program that acts on it
// rather than showing what() alone.
enum class ErrorCode {
  other = 0,           // anything not named below
  too_long,            // load: more frames than a sound held in memory may
                       //   have (134,217,727): Engine::stream plays it
  not_a_file,          // a FIFO, socket or device where a file was expected
  unsupported_format,  // a format the engine cannot play, such as a sample
                       //   rate above kMaxSoundFrequency
  link_refused,        // load_bank: a link outside the folders allowed, a
                       //   cycle of links, or links nested too deep
};

// What every failing call throws; what() is the engine's message and
// code() its kind.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& what, ErrorCode code = ErrorCode::other) : std::runtime_error(what), code_(code) {}
  explicit Error(const char* what, ErrorCode code = ErrorCode::other) : std::runtime_error(what), code_(code) {}
  ErrorCode code() const noexcept { return code_; }

private:
  ErrorCode code_;
};

// The highest sample rate a sound may have, in Hz: a file that declares
// more is refused when it is loaded or streamed.
inline constexpr int kMaxSoundFrequency = 768000;

struct Vec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct EngineOptions {
  int channels = 2;       // 1, 2, 4, 6 or 8 output channels (speaker layouts)
  int frequency = 48000;  // output sample rate in Hz, 8000 to 384000
  int bits = 16;          // output sample size: 8, 16 or 32 (the device's; not used offline)
  // The output latency asked for, in milliseconds (10 to 500): from a
  // sample's rendering to its playing. The output's buffer, the device's
  // period and the sound server's buffering are sized after it. Less is
  // more wake-ups and less room for a busy machine; a program that knows
  // its machine is busy asks for more. Engine::output_latency() tells what
  // the output runs with. The DirectSound path (without the low-latency
  // bridge) keeps a buffer of at least 100 ms whatever is asked. Checked
  // but not used offline.
  int latency_ms = 20;
  // No driver and no device: the program pulls the output with
  // Engine::render, as fast as the machine allows (see there).
  bool offline = false;
  // Treble lost with distance: 0.05 dB per metre at 5 kHz times this, 0 to
  // 10 (see Engine::set_air_absorption); 0 changes nothing.
  float air_absorption = 0.0f;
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

// The range of a voice's pitch (its playback speed factor): eight octaves
// down to four up. play and set_pitch refuse anything outside it, and a
// value that is not a number or infinite, alike.
inline constexpr float min_pitch = 1.0f / 256.0f;
inline constexpr float max_pitch = 16.0f;

// A reverb's parameters, those of the common effects extension's reverb,
// each with its range; the defaults are its "GENERIC" environment.
struct ReverbParams {
  float density = 1.0f;                    // 0..1: modal density; lower is more coloured
  float diffusion = 1.0f;                  // 0..1: how soon the echoes merge into a dense tail
  float gain = 0.3162f;                    // 0..1: the effect's level
  float gain_hf = 0.8913f;                 // 0..1: its level at hf_reference
  float gain_lf = 1.0f;                    // 0..1: its level at lf_reference
  float decay_time = 1.49f;                // 0.1..20 s: the tail falls by 60 dB in this time
  float decay_hf_ratio = 0.83f;            // 0.1..2: decay time at hf_reference over decay_time
  float decay_lf_ratio = 1.0f;             // 0.1..2: decay time at lf_reference over decay_time
  float reflections_gain = 0.05f;          // 0..3.16: early reflections' level
  float reflections_delay = 0.007f;        // 0..0.3 s: the first reflection after the sound
  float late_reverb_gain = 1.2589f;        // 0..10: the late reverb's level
  float late_reverb_delay = 0.011f;        // 0..0.1 s: the late reverb after the first reflection
  float air_absorption_gain_hf = 0.9943f;  // 0.892..1: HF gain per metre of air (for decay_hf_limit)
  float room_rolloff_factor = 0.0f;        // 0..10: what voices send falls with distance by this rolloff
  float hf_reference = 5000.0f;            // 1000..20000 Hz
  float lf_reference = 250.0f;             // 20..1000 Hz
  bool decay_hf_limit = true;              // the HF decays no longer than air absorption lets it

  // The standard environment of this name, any case ("concerthall",
  // "STONEROOM"; the list is reverb_presets()).
  // Threads: any. In a handler: yes. Errors: an unknown name. Repeat: the same values.
  static ReverbParams preset(const std::string& name);
};

// The names of the standard environments, in the published order.
// Threads: any. In a handler: yes. Errors: none. Repeat: the same list.
std::vector<std::string> reverb_presets();

struct PlayOptions {
  Vec3 position = {};  // world coordinates of the voice
  float gain = 1.0f;   // linear; 0 is silent
  float pitch = 1.0f;  // playback speed factor, min_pitch to max_pitch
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

// How a bank is loaded (Engine::load_bank).
struct BankOptions {
  // Folders beyond the bank's own that its link nodes may lead into
  // (with their subfolders).
  std::vector<std::string> link_folders;
};

class Voice;
class EffectSlot;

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
  //   not finite or is negative, a pitch that is not finite or outside
  //   min_pitch to max_pitch, a filter, occlusion, direction or cone that
  //   its setter in Voice refuses; its engine gone or being destroyed; a sound that holds no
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
  // stream ends), exact to the frame. It returns at once, whatever the
  // target: the stream's worker seeks (with the container's index, then
  // decoding forward to the frame) while the voices play on at the old
  // place, then they go over to the new place in a 10 ms crossfade, with
  // no silence between. A play() soon after starts where the seek goes.
  // On an offline engine the seek is carried out before it returns (the
  // next render crossfades), so that a render's bits never depend on the
  // machine's speed.
  // Threads: any.
  // In a handler: yes.
  // Errors: an empty handle; seconds not finite or negative; its engine
  //   gone or being destroyed; a sound that is not streamed. A file that
  //   cannot be read again ends the stream with its voices (stream_error()
  //   says why).
  // Repeat: each call moves the stream again; one made before the worker
  //   carried out the previous one replaces it.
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
  // there without clicks, with a time constant of 20 ms (99 % there after
  // 0.1 s). Positioned voices only; a voice that plays direct (unpanned)
  // keeps it for nothing.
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
  // Sends the voice's sound, after its filter and before its pan, to slot
  // with a linear gain and a filter of its own; a gain of 0 takes the send
  // away (it fades out over one render pass). A voice has at most 4 sends,
  // one per slot; a second call for the same slot changes that send, over
  // one pass. What a voice sends is its own gain, the listener's and
  // gain, and falls with distance under the slot's room_rolloff_factor (0:
  // not at all). Positioned voices only: a voice that plays direct keeps
  // its sends for nothing.
  // Threads: any. In a handler: yes.
  // Errors: an empty slot or one of another engine; gain not finite or
  //   negative; filter.gain not finite or negative, filter.gain_hf or
  //   gain_lf not finite or outside 0 to 1; a fifth send; whatever the
  //   voice's state (a fifth send only while it plays).
  // Repeat: the last gain and filter hold; nothing once the voice is over.
  void set_send(const EffectSlot& slot, float gain, const Filter& filter = {});
  // The voice's playback speed factor; for a voice of a streamed sound, the
  // stream's (every voice of it).
  // Threads: any. In a handler: yes.
  // Errors: a pitch that is not finite or outside min_pitch to max_pitch,
  //   whatever the voice's state (the voice keeps its pitch).
  // Repeat: the last pitch holds; nothing once the voice is over.
  void set_pitch(float pitch);
  // Ends the voice (a looping one too): it fades out over the next render
  // pass rather than stopping dead, which would click. Its on_end handler
  // then runs on the event thread, not within stop().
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

// An effect slot of an engine (Engine::add_reverb): a reverb that voices
// send to (Voice::set_send) and whose output is mixed into every output
// layout as a diffuse field. It lives as long as its engine; a handle, like
// a Voice, stays harmless once the engine is gone.
class EffectSlot {
public:
  // A handle that names no slot (id 0).
  // Threads: any. In a handler: yes. Errors: none. Repeat: -.
  EffectSlot() = default;

  // Moves the reverb to params over 50 ms.
  // Threads: any. In a handler: yes.
  // Errors: a parameter that is not a number or is out of its range (the
  //   message names it); an empty handle.
  // Repeat: the last parameters hold; nothing once the engine is gone.
  void set_params(const ReverbParams& params);
  // Glides from where the reverb is to params (or the preset of that name)
  // over seconds, every parameter together, without a click. A new blend
  // starts from where the last one had got to.
  // Threads: any. In a handler: yes.
  // Errors: as set_params; seconds not finite or negative; an unknown preset.
  // Repeat: each call starts a new blend; nothing once the engine is gone.
  void blend_to(const ReverbParams& params, double seconds);
  void blend_to(const std::string& preset, double seconds);
  // The parameters the slot is set to (the end of a blend); the defaults
  // for an empty handle and once the engine is gone.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  ReverbParams params() const;
  // Nonzero for a slot that was added; ids count from 1 per engine.
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  uint32_t id() const { return id_; }
  // Threads: any. In a handler: yes. Errors: none. Repeat: the same value.
  explicit operator bool() const { return id_ != 0; }

private:
  friend class Engine;
  friend class Voice;
  EffectSlot(std::weak_ptr<detail::Core> core, uint32_t id) : core_(std::move(core)), id_(id) {}
  std::weak_ptr<detail::Core> core_;
  uint32_t id_ = 0;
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
  //   bits not 8, 16 or 32; latency_ms outside 10 to 500; air_absorption
  //   not finite or outside 0 to 10; another Engine exists; the previous Engine,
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
  // decoded so far (0 to 1) on the calling thread. A sound in memory holds
  // at most 134,217,727 frames (50.7 minutes at 44.1 kHz, 46.6 at 48 kHz);
  // a longer file is refused before it is decoded when its container says
  // how long it is, else as soon as the frames decoded pass the limit.
  // A decoder error in the middle of the file ends the sound at the last
  // good frame, with a short fade.
  // Threads: any.
  // In a handler: yes, but the handlers after it wait while it decodes.
  // Errors: naming the file and the reason: missing, unreadable, a
  //   directory, no decoder reads it; a FIFO, socket or device (code()
  //   not_a_file, refused at once, without waiting for a writer); longer
  //   than a sound in memory may be (code() too_long: stream it); a sample
  //   rate above kMaxSoundFrequency (code() unsupported_format); the engine
  //   being destroyed.
  // Repeat: each call decodes the file again, into a sound of its own.
  Sound load(const std::string& path, const std::function<void(double)>& progress = {});

  // Opens the file for playing as it is decoded: a worker thread keeps a
  // few seconds decoded ahead of its position, so a long file plays at once
  // and takes memory that does not grow with its length. A streamed sound
  // cannot be saved in a bank.
  // Threads: any.
  // In a handler: yes (it decodes only the first quarter second).
  // Errors: as load, but for too_long: a stream may be of any length.
  // Repeat: each call opens the file again, as a stream of its own.
  Sound stream(const std::string& path);

  // The sounds of a sound list file (the format cuebank saves as list.qcb),
  // in order. Link nodes in it (store files pulled in by name) are followed
  // only into the bank's own folder and its subfolders, and into the
  // folders options.link_folders names; each file is read at most once per
  // load (a second link to it is left out).
  // Threads: any. In a handler: yes, but the handlers after it wait.
  // Errors: naming the file: a directory; a FIFO, socket or device (code()
  //   not_a_file); a link that leads elsewhere, a cycle of links, or links
  //   nested more than 8 files deep (code() link_refused); the store's
  //   message when it cannot be read; the engine being destroyed.
  // Repeat: each call loads the sounds again, as sounds of their own.
  std::vector<Sound> load_bank(const std::string& path, const BankOptions& options = {});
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
  // to each voice's own filter and moves there as its changes do.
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

  // A new effect slot with a reverb of these parameters, heard in every
  // output layout once a voice sends to it (binaural output: as a diffuse
  // stereo field). Its buffers are made here, not on the audio thread.
  // Threads: any. In a handler: yes.
  // Errors: a parameter that is not a number or is out of its range (the
  //   message names it); the engine being destroyed.
  // Repeat: each call adds another slot.
  EffectSlot add_reverb(const ReverbParams& params = {});
  // A handle to the slot with this id (see EffectSlot::id); an unknown id
  // gives an empty handle.
  // Threads: any. In a handler: yes. Errors: none. Repeat: an equal handle.
  EffectSlot slot(uint32_t id) const;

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

  // The latency the output runs with, in milliseconds: from a sample's
  // rendering to its playing, as the output reports it (its buffer, what
  // the device queues beyond it and the sound server's buffering); 0 for
  // an offline engine, which has no device.
  // Threads: any. In a handler: yes. Errors: none.
  // Repeat: the value now (it changes only when the device is opened anew).
  double output_latency() const;

private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace quenvo

/* Quenvo for C and other languages: the same engine, sounds and voices as
 * <quenvo/quenvo.hpp>, through plain functions.
 *
 * Coordinates are right-handed world coordinates: x to the right, y up and
 * -z forward. Positions and directions are arrays of three floats.
 *
 * Errors: a function that fails says so in what it returns (NULL, a
 * qv_status other than QV_OK, or 0 for a voice) and leaves the reason for
 * qv_last_error on the calling thread; one that succeeds clears it. The
 * functions that make an object also write the reason into the caller's
 * buffer (error, error_size; truncated to fit and always NUL-terminated;
 * either may be NULL/0 when no message is wanted). Queries that cannot fail
 * (qv_sound_length, qv_voice_playing, ...) leave it as it was. No C++
 * exception leaves any function.
 *
 * Handles: a qv_engine* or qv_sound* is a handle, not an address. Each one
 * made is new for the process's life, and the library knows which are live:
 * NULL, a closed engine, a released sound, a handle of the other kind or a
 * stray value is refused (QV_INVALID_ARGUMENT, NULL or 0), and closing or
 * releasing one twice does nothing. Pointers to memory (positions, paths,
 * buffers) are not checked beyond NULL: they must be valid.
 *
 * Threads: every function may be called from any thread, at any time, with
 * any handle. A call holds what its handle names until it returns: a sound
 * released meanwhile goes once the call returns, and qv_engine_close waits
 * for the calls running on its engine. Handlers (qv_voice_on_end, or an
 * on_end handler of <quenvo/quenvo.hpp> in a C++ program) run on the
 * engine's one event thread and may call every function but
 * qv_engine_open.
 *
 * The note above every function ends with its contract, as in
 * <quenvo/quenvo.hpp>: Threads, In a handler, Errors (here, what it
 * returns), Repeat (a second call, or one on a handle that is over).
 */
#ifndef QUENVO_QUENVO_H
#define QUENVO_QUENVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

typedef struct qv_engine qv_engine;
typedef struct qv_sound qv_sound;
/* A voice: nonzero, never given twice in the process; 0 means none. */
typedef uint64_t qv_voice;

typedef enum qv_status {
  QV_OK = 0,
  QV_ERROR = 1,            /* the engine failed: a file that cannot be read again, no memory */
  QV_INVALID_ARGUMENT = 2, /* a handle that is not live, a null pointer or a value out of range */
} qv_status;

/* A voice's pitch (playback speed factor) lies from QV_PITCH_MIN to
 * QV_PITCH_MAX (eight octaves down to four up); anything else, NaN and the
 * infinities among it, is refused. */
#define QV_PITCH_MIN (1.0f / 256.0f)
#define QV_PITCH_MAX 16.0f

/* Why the last failing call on this thread failed, in a NUL-terminated
 * string that stays valid until the next call on this thread; "" when the
 * last call that can fail succeeded, or none was made.
 * Threads: any (each thread has its own). In a handler: yes. Errors: none.
 * Repeat: the same text until another call fails or succeeds. */
QV_API const char* qv_last_error(void);

/* Starts the engine with channels (1, 2, 4, 6 or 8) at frequency Hz (8000
 * to 384000), 16 bits. Only one engine may be open at a time.
 * Threads: any. In a handler: no (NULL).
 * Errors: NULL with the reason: a channel count or frequency out of range,
 *   an engine open already, no output device.
 * Repeat: while an engine is open, NULL; once it is closed, a new engine. */
QV_API qv_engine* qv_engine_open(int channels, int frequency, char* error, size_t error_size);
/* Options for qv_engine_open_ex; a field left 0 takes its default: 2
 * channels, 48000 Hz, 16 bits, 20 ms. */
typedef struct qv_engine_options {
  int channels;   /* 1, 2, 4, 6 or 8 */
  int frequency;  /* Hz, 8000 to 384000 */
  int bits;       /* 8, 16 or 32 */
  int latency_ms; /* the output latency asked for, 10 to 500 ms (see quenvo::EngineOptions) */
} qv_engine_options;

/* As qv_engine_open with the options given (NULL: all defaults).
 * Threads: any. In a handler: no (NULL).
 * Errors: NULL with the reason: a field out of range, an engine open
 *   already, no output device.
 * Repeat: as qv_engine_open. */
QV_API qv_engine* qv_engine_open_ex(const qv_engine_options* options, char* error, size_t error_size);
/* Starts an engine with no driver and no device, for qv_engine_render:
 * channels (1, 2, 4, 6 or 8) at frequency Hz (8000 to 384000). It needs no
 * sound hardware or sound server. Only one engine may be open at a time.
 * Threads: any. In a handler: no (NULL).
 * Errors: NULL with the reason: a channel count or frequency out of range,
 *   an engine open already.
 * Repeat: while an engine is open, NULL; once it is closed, a new engine. */
QV_API qv_engine* qv_engine_open_offline(int channels, int frequency, char* error, size_t error_size);
/* An offline engine renders the next frames frames of its scene into out
 * (frames * channels interleaved floats, 1 being full scale) as fast as the
 * machine allows: exactly what the device path plays for the same passes
 * (a call of up to 16384 frames is one pass), the scene's time following
 * the frames rendered. Streamed sounds are decoded meanwhile where they are
 * behind, so they do not underrun. Voices that end in the call no longer
 * play once it returns.
 * Threads: any; calls on several threads render one after another.
 * In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open or not
 *   offline, and a NULL out while frames is greater than 0; QV_ERROR when
 *   the engine fails (no memory).
 * Repeat: each call renders the frames that follow; frames 0 does nothing. */
QV_API qv_status qv_engine_render(qv_engine* engine, float* out, size_t frames);
/* Stops the output, ends every voice and frees the engine, once the calls
 * running on it have returned; calls that start later find it closed.
 * Sounds must still be released with qv_sound_release. No handler runs
 * afterwards.
 * Threads: any. In a handler: yes (as destroying the C++ Engine there).
 * Errors: none.
 * Repeat: NULL, a closed engine (a second close) or any handle that names
 *   no open engine: nothing, and a newer engine stays open. */
QV_API void qv_engine_close(qv_engine* engine);
/* The latency the output runs with, in milliseconds (as
 * quenvo::Engine::output_latency); 0 for an engine that is not open and for
 * an offline one.
 * Threads: any. In a handler: yes. Errors: none. Repeat: the value now. */
QV_API double qv_engine_output_latency(qv_engine* engine);

/* The listener: position, the direction it faces and its up direction
 * (not necessarily of unit length).
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open, a NULL
 *   array, a value that is not finite, forward of length 0 or up of length
 *   0 or parallel to forward; the listener then stays as it was.
 * Repeat: the last listener holds. */
QV_API qv_status qv_listener_set(qv_engine* engine, const float position[3], const float forward[3], const float up[3]);
/* The master gain, linear.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open or a gain that
 *   is not finite or is negative.
 * Repeat: the last gain holds. */
QV_API qv_status qv_listener_set_gain(qv_engine* engine, float gain);

/* Decodes the whole file.
 * Threads: any. In a handler: yes, but the handlers after it wait.
 * Errors: NULL with the reason: an engine that is not open, a NULL path, a
 *   file that is missing, unreadable, a directory or that no decoder reads;
 *   a FIFO, socket or device (refused at once, without waiting for a
 *   writer); a sample rate above 768000 Hz; a file of more than 134,217,727
 *   frames (refused before it is decoded: stream it with qv_sound_stream).
 * Repeat: each call makes a new sound. */
QV_API qv_sound* qv_sound_load(qv_engine* engine, const char* path, char* error, size_t error_size);
/* Opens the file to play as it is decoded, a few seconds ahead of its
 * position, in memory that does not grow with its length. Its voices share
 * one position (see qv_sound_seek) and its pitch and looping.
 * Threads: any. In a handler: yes (it decodes only the first quarter second).
 * Errors: NULL with the reason, as qv_sound_load (but for the length: a
 *   stream may be of any length).
 * Repeat: each call opens the file again, as a stream of its own. */
QV_API qv_sound* qv_sound_stream(qv_engine* engine, const char* path, char* error, size_t error_size);
/* A streamed sound plays on from seconds into its file. It returns at once:
 * the stream's worker seeks while its voices play on at the old place, then
 * they go over to the new one in a 10 ms crossfade.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for a sound that is not live, not streamed
 *   (a closed engine's sounds are not) or a negative or non-finite
 *   position. A file that cannot be read again ends the stream
 *   (qv_sound_stream_error says why).
 * Repeat: each call moves the stream again. */
QV_API qv_status qv_sound_seek(qv_sound* sound, double seconds);
/* A streamed sound's render passes that found no decoded frames and played
 * silence; 0 for other sounds, a sound that is not live and once its engine
 * is closed.
 * Threads: any. In a handler: yes. Errors: none. Repeat: the count so far. */
QV_API uint64_t qv_sound_underruns(const qv_sound* sound);
/* Why a streamed sound ended early (read error, file cut short, replaced or
 * removed), written into the buffer as error messages are; an empty string
 * while nothing went wrong, for other sounds, a sound that is not live and
 * once its engine is closed. Returns 1 when there was a reason, else 0.
 * Threads: any. In a handler: yes.
 * Errors: none (without memory for the reason: 1, and "out of memory").
 * Repeat: the same reason. */
QV_API int qv_sound_stream_error(const qv_sound* sound, char* error, size_t error_size);
/* Releases the handle; voices already playing play on.
 * Threads: any. In a handler: yes. Errors: none.
 * Repeat: NULL, a released sound (a second release) or any handle that
 *   names no live sound: nothing. */
QV_API void qv_sound_release(qv_sound* sound);
/* Seconds, channels and sample rate; kept after the engine is closed, 0
 * for a sound that is not live.
 * Threads: any. In a handler: yes. Errors: none. Repeat: the same value. */
QV_API double qv_sound_length(const qv_sound* sound);
QV_API int qv_sound_channels(const qv_sound* sound);
QV_API int qv_sound_frequency(const qv_sound* sound);

/* Starts a voice at position (NULL: at the listener's origin) with gain
 * (>= 0), pitch (QV_PITCH_MIN to QV_PITCH_MAX) and, when loop is nonzero,
 * repeating until stopped. A sound of more than one channel plays
 * unpanned; position only mono sounds. Returns the voice.
 * Threads: any. In a handler: yes.
 * Errors: 0, with the reason in qv_last_error: a sound that is not live, a
 *   value that is not finite or out of range, a closed engine, a sound that
 *   holds no samples, a stream that cannot restart.
 * Repeat: each call starts another voice. */
QV_API qv_voice qv_sound_play(qv_sound* sound, const float position[3], float gain, float pitch, int loop);

/* A voice's position, gain and pitch (QV_PITCH_MIN to QV_PITCH_MAX), and
 * its end (stop: a fade over the next render pass, not a click).
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open, a NULL
 *   position, a value that is not finite or out of range, whatever the
 *   voice's state.
 * Repeat: the last value holds; a second stop does nothing. On a voice that
 *   has ended, 0, an unknown voice or one of an earlier engine, these do
 *   nothing and return QV_OK. */
QV_API qv_status qv_voice_set_position(qv_engine* engine, qv_voice voice, const float position[3]);
QV_API qv_status qv_voice_set_gain(qv_engine* engine, qv_voice voice, float gain);
QV_API qv_status qv_voice_set_pitch(qv_engine* engine, qv_voice voice, float pitch);
QV_API qv_status qv_voice_stop(qv_engine* engine, qv_voice voice);
/* What stands between a positioned voice and the ear, as in
 * <quenvo/quenvo.hpp>: its filter (linear gains: overall, 0 or more; at
 * 5 kHz and above and at 250 Hz and below, 0 to 1), its occlusion (0 to 1:
 * 6 dB down and the treble a further 24 dB down at 1), the way it faces
 * (world coordinates; all 0: the same in every direction) and its cone
 * (full angles in degrees, 0 <= inner <= outer <= 360, and the gain and
 * treble gain beyond the outer one, 0 to 1). Each change moves there
 * without clicks, with a time constant of 20 ms.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open, a NULL
 *   direction, a value that is not finite or out of range, an inner angle
 *   greater than the outer, whatever the voice's state.
 * Repeat: the last value holds. On a voice that has ended, 0, an unknown
 *   voice or one of an earlier engine, these do nothing and return QV_OK. */
QV_API qv_status qv_voice_set_filter(qv_engine* engine, qv_voice voice, float gain, float gain_hf, float gain_lf);
QV_API qv_status qv_voice_set_occlusion(qv_engine* engine, qv_voice voice, float occlusion);
QV_API qv_status qv_voice_set_direction(qv_engine* engine, qv_voice voice, const float direction[3]);
QV_API qv_status qv_voice_set_cone(qv_engine* engine, qv_voice voice, float inner_deg, float outer_deg,
                                   float outer_gain, float outer_gain_hf);
/* Air absorption: positioned voices lose treble with distance, 0.05 dB per
 * metre at 5 kHz times factor (0 to 10); 0, the default, changes nothing.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open or a factor
 *   that is not finite or out of range.
 * Repeat: the last factor holds. */
QV_API qv_status qv_engine_set_air_absorption(qv_engine* engine, float factor);
/* Effect slots: reverbs that voices send to, mixed into every output
 * layout, as in <quenvo/quenvo.hpp> (ReverbParams, EffectSlot). A slot is
 * nonzero, counted from 1 per engine; 0 means none. */
typedef uint32_t qv_slot;
/* A reverb's parameters and their ranges: as quenvo::ReverbParams. */
typedef struct qv_reverb_params {
  float density, diffusion, gain, gain_hf, gain_lf;
  float decay_time, decay_hf_ratio, decay_lf_ratio;
  float reflections_gain, reflections_delay, late_reverb_gain, late_reverb_delay;
  float air_absorption_gain_hf, room_rolloff_factor, hf_reference, lf_reference;
  int decay_hf_limit; /* nonzero: on */
} qv_reverb_params;
/* The standard environments: how many, the name of one (index 0 to count
 * - 1, "GENERIC" first; NULL outside), and the parameters of the one of
 * this name (any case) into params.
 * Threads: any. In a handler: yes.
 * Errors: NULL for an index outside; QV_INVALID_ARGUMENT for a NULL
 *   pointer or an unknown name.
 * Repeat: the same values. */
QV_API int qv_reverb_preset_count(void);
QV_API const char* qv_reverb_preset_name(int index);
QV_API qv_status qv_reverb_preset(const char* name, qv_reverb_params* params);
/* Adds a slot with a reverb of params; returns it, 0 on failure.
 * Threads: any. In a handler: yes.
 * Errors: 0 for an engine that is not open, a NULL params, a parameter
 *   that is not a number or is out of range.
 * Repeat: each call adds another slot. */
QV_API qv_slot qv_engine_add_reverb(qv_engine* engine, const qv_reverb_params* params);
/* Moves the slot's reverb to params over 50 ms (set_params), or over
 * seconds (blend_to), without a click.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open, an unknown
 *   slot, a NULL params, a parameter out of range, seconds not finite or
 *   negative.
 * Repeat: the last call's parameters are where it goes. */
QV_API qv_status qv_slot_set_params(qv_engine* engine, qv_slot slot, const qv_reverb_params* params);
QV_API qv_status qv_slot_blend_to(qv_engine* engine, qv_slot slot, const qv_reverb_params* params, double seconds);
/* Sends a positioned voice's sound to slot with gain (>= 0; 0 takes the
 * send away) through a filter (gain_hf and gain_lf, 0 to 1); at most 4
 * sends per voice.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open, an unknown
 *   slot, a value that is not finite or out of range, whatever the voice's
 *   state; a fifth send of a playing voice.
 * Repeat: the last gain and filter hold. On a voice that has ended, 0, an
 *   unknown voice or one of an earlier engine, it does nothing and returns
 *   QV_OK. */
QV_API qv_status qv_voice_set_send(qv_engine* engine, qv_voice voice, qv_slot slot, float gain, float gain_hf,
                                   float gain_lf);
/* 1 while the voice plays; 0 once it has ended, for 0, an unknown voice
 * and an engine that is not open.
 * Threads: any. In a handler: yes. Errors: none. Repeat: the state now. */
QV_API int qv_voice_playing(qv_engine* engine, qv_voice voice);

/* Called once when a voice ends: engine and voice as given to
 * qv_voice_on_end, and its user pointer. */
typedef void (*qv_end_callback)(qv_engine* engine, qv_voice voice, void* user);
/* Calls callback(engine, voice, user) once when the voice ends (its last
 * sample was played, or it was stopped), on the engine's event thread, one
 * handler at a time, never within the call that ended it. The callback may
 * call every function but qv_engine_open, qv_engine_close of its own engine
 * too; while it runs, later callbacks wait, the audio does not. Callbacks do
 * not run once the engine is being closed. NULL takes the callback set away.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT for an engine that is not open.
 * Repeat: while the voice plays, the callback replaces the one set before;
 *   on a voice that has ended, or an unknown one, it runs once, soon, on the
 *   event thread; for voice 0 it never runs. */
QV_API qv_status qv_voice_on_end(qv_engine* engine, qv_voice voice, qv_end_callback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif

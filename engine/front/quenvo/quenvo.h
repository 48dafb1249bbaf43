/* Quenvo for C and other languages: the same engine, sounds and voices as
 * <quenvo/quenvo.hpp>, through plain functions.
 *
 * Coordinates are right-handed world coordinates: x to the right, y up and
 * -z forward. Positions and directions are arrays of three floats.
 *
 * Errors: functions that make an object return NULL and write a message
 * into the caller's buffer (error, error_size; truncated to fit and always
 * NUL-terminated; either may be NULL/0 when no message is wanted). The
 * others return a qv_status, or a value that is 0 on failure. No C++
 * exception leaves any of them.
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
 * for the calls running on its engine. The C API sets no handlers; in a
 * C++ program that also uses <quenvo/quenvo.hpp>, an on_end handler may
 * call every function but qv_engine_open.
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

/* Starts the engine with channels (1, 2, 4, 6 or 8) at frequency Hz (8000
 * to 384000), 16 bits. Only one engine may be open at a time.
 * Threads: any. In a handler: no (NULL).
 * Errors: NULL with the reason: a channel count or frequency out of range,
 *   an engine open already, no output device.
 * Repeat: while an engine is open, NULL; once it is closed, a new engine. */
QV_API qv_engine* qv_engine_open(int channels, int frequency, char* error, size_t error_size);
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
/* Starts an engine with binaural output for headphones: 2 channels at
 * frequency Hz (8000 to 384000), every positioned mono voice heard through
 * the head-related transfer functions of its direction, read from the SOFA
 * file sofa_path (NULL or "": the data set libmysofa installs as its
 * default). offline nonzero: no driver and no device, for qv_engine_render.
 * Only one engine may be open at a time.
 * Threads: any. In a handler: no (NULL).
 * Errors: NULL with the reason: a frequency out of range, a data set that
 *   cannot be used (the message names the file and why: missing,
 *   unreadable, not SOFA, another convention), an engine open already, no
 *   output device.
 * Repeat: while an engine is open, NULL; once it is closed, a new engine. */
QV_API qv_engine* qv_engine_open_binaural(int frequency, const char* sofa_path, int offline, char* error,
                                          size_t error_size);
/* A binaural engine's HRTF data set, from the SOFA file sofa_path (NULL or
 * "": the default) from the next render pass on, each voice crossfading to
 * its new pair: no gap, no click. Read on the calling thread.
 * Threads: any. In a handler: yes.
 * Errors: QV_INVALID_ARGUMENT with the reason in error for an engine that is
 *   not open or not binaural, or a data set that cannot be used (the old
 *   one stays); QV_ERROR when the engine fails (no memory).
 * Repeat: each call reads the file again. */
QV_API qv_status qv_engine_set_hrtf(qv_engine* engine, const char* sofa_path, char* error, size_t error_size);
/* Stops the output, ends every voice and frees the engine, once the calls
 * running on it have returned; calls that start later find it closed.
 * Sounds must still be released with qv_sound_release. No handler runs
 * afterwards.
 * Threads: any. In a handler: yes (as destroying the C++ Engine there).
 * Errors: none.
 * Repeat: NULL, a closed engine (a second close) or any handle that names
 *   no open engine: nothing, and a newer engine stays open. */
QV_API void qv_engine_close(qv_engine* engine);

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
 *   file that is missing, unreadable, a directory or that no decoder reads.
 * Repeat: each call makes a new sound. */
QV_API qv_sound* qv_sound_load(qv_engine* engine, const char* path, char* error, size_t error_size);
/* Opens the file to play as it is decoded, a few seconds ahead of its
 * position, in memory that does not grow with its length. Its voices share
 * one position (see qv_sound_seek) and its pitch and looping.
 * Threads: any. In a handler: yes (it decodes only the first quarter second).
 * Errors: NULL with the reason, as qv_sound_load.
 * Repeat: each call opens the file again, as a stream of its own. */
QV_API qv_sound* qv_sound_stream(qv_engine* engine, const char* path, char* error, size_t error_size);
/* A streamed sound plays on from seconds into its file.
 * Threads: any. In a handler: yes, but a file the media library decodes is
 *   decoded forward from its start meanwhile, and the handlers after wait.
 * Errors: QV_INVALID_ARGUMENT for a sound that is not live, not streamed
 *   (a closed engine's sounds are not) or a negative or non-finite
 *   position; QV_ERROR when the file cannot be read again (the stream ends).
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
 * (>= 0), pitch (> 0) and, when loop is nonzero, repeating until stopped.
 * A sound of more than one channel plays unpanned; position only mono
 * sounds. Returns the voice.
 * Threads: any. In a handler: yes.
 * Errors: 0 for a sound that is not live, a value that is not finite or
 *   out of range, a closed engine, a sound that holds no samples, a stream
 *   that cannot restart.
 * Repeat: each call starts another voice. */
QV_API qv_voice qv_sound_play(qv_sound* sound, const float position[3], float gain, float pitch, int loop);

/* A voice's position, gain and pitch (greater than 0), and its end.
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
 * treble gain beyond the outer one, 0 to 1). Each change moves there over
 * one render pass.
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
/* 1 while the voice plays; 0 once it has ended, for 0, an unknown voice
 * and an engine that is not open.
 * Threads: any. In a handler: yes. Errors: none. Repeat: the state now. */
QV_API int qv_voice_playing(qv_engine* engine, qv_voice voice);

#ifdef __cplusplus
}
#endif

#endif

/* Quenvo for C and other languages: the same engine, sounds and voices as
 * <quenvo/quenvo.hpp>, through plain functions.
 *
 * Coordinates are right-handed world coordinates: x to the right, y up and
 * -z forward. Positions and directions are arrays of three floats.
 *
 * Errors: functions that make an object return NULL and write a message
 * into the caller's buffer (error, error_size; truncated to fit and always
 * NUL-terminated; either may be NULL/0 when no message is wanted). The
 * others return a qv_status. No C++ exception leaves any of them.
 *
 * Threads: every function may be called from any thread, and from an
 * engine's handlers, except qv_engine_close, which must not run while other
 * calls on the same engine are in progress. Voice and sound calls made after
 * their engine has been closed are harmless (a sound keeps working as a
 * handle; playing it fails); a qv_engine pointer must not be used after
 * qv_engine_close.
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
/* A voice: nonzero, unique over its engine's life; 0 means none. */
typedef uint64_t qv_voice;

typedef enum qv_status {
  QV_OK = 0,
  QV_ERROR = 1,            /* the engine refused; see the message */
  QV_INVALID_ARGUMENT = 2, /* a null pointer or a value out of range */
} qv_status;

/* Starts the engine with channels (1, 2, 4, 6 or 8) at frequency Hz, 16
 * bits. Only one engine may be open at a time. NULL on failure. */
QV_API qv_engine* qv_engine_open(int channels, int frequency, char* error, size_t error_size);
/* Stops the output, ends every voice and frees the engine; NULL is
 * ignored. Sounds must still be released with qv_sound_release. No handler
 * runs afterwards. */
QV_API void qv_engine_close(qv_engine* engine);

/* The listener: position, the direction it faces and its up direction. */
QV_API qv_status qv_listener_set(qv_engine* engine, const float position[3], const float forward[3], const float up[3]);
QV_API qv_status qv_listener_set_gain(qv_engine* engine, float gain);

/* Decodes the whole file. NULL on failure, with the file and the reason. */
QV_API qv_sound* qv_sound_load(qv_engine* engine, const char* path, char* error, size_t error_size);
/* Opens the file to play as it is decoded, a few seconds ahead of its
 * position, in memory that does not grow with its length. Its voices share
 * one position (see qv_sound_seek) and its pitch and looping. NULL on
 * failure, with the file and the reason.
 * Thread safety: any thread. Callback safety: may be called from a handler
 * (it decodes only the first quarter second). */
QV_API qv_sound* qv_sound_stream(qv_engine* engine, const char* path, char* error, size_t error_size);
/* A streamed sound plays on from seconds into its file. QV_INVALID_ARGUMENT
 * for NULL, a sound that is not streamed or a negative or non-finite
 * position; QV_ERROR when the file cannot be read again (the stream ends).
 * Thread safety: any thread. Callback safety: may be called from a handler. */
QV_API qv_status qv_sound_seek(qv_sound* sound, double seconds);
/* A streamed sound's render passes that found no decoded frames and played
 * silence; 0 for other sounds and NULL. Any thread, any handler. */
QV_API uint64_t qv_sound_underruns(const qv_sound* sound);
/* Why a streamed sound ended early (read error, file cut short, replaced or
 * removed), written into the buffer as error messages are; an empty string
 * while nothing went wrong. Returns 1 when there was a reason, else 0. Any
 * thread, any handler. */
QV_API int qv_sound_stream_error(const qv_sound* sound, char* error, size_t error_size);
/* Releases the handle; voices already playing play on. NULL is ignored. */
QV_API void qv_sound_release(qv_sound* sound);
/* Seconds, channels and sample rate; 0 for NULL. */
QV_API double qv_sound_length(const qv_sound* sound);
QV_API int qv_sound_channels(const qv_sound* sound);
QV_API int qv_sound_frequency(const qv_sound* sound);

/* Starts a voice at position (NULL: at the listener's origin) with gain
 * (>= 0), pitch (> 0) and, when loop is nonzero, repeating until stopped.
 * A sound of more than one channel plays unpanned; position only mono
 * sounds. Returns the voice, or 0 on failure. */
QV_API qv_voice qv_sound_play(qv_sound* sound, const float position[3], float gain, float pitch, int loop);

/* On a voice that has ended these do nothing and return QV_OK. */
QV_API qv_status qv_voice_set_position(qv_engine* engine, qv_voice voice, const float position[3]);
QV_API qv_status qv_voice_set_gain(qv_engine* engine, qv_voice voice, float gain);
QV_API qv_status qv_voice_set_pitch(qv_engine* engine, qv_voice voice, float pitch);
QV_API qv_status qv_voice_stop(qv_engine* engine, qv_voice voice);
/* 1 while the voice plays, 0 once it has ended or for a bad argument. */
QV_API int qv_voice_playing(qv_engine* engine, qv_voice voice);

#ifdef __cplusplus
}
#endif

#endif

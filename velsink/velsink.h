#ifndef VELSINK_H
#define VELSINK_H
/* The bridge library: one exclusive-mode render stream on the default
 * render endpoint, opened with the caller's PCM format and a 20 ms buffer
 * (or the caller's, wasapi_open_ex), fed by pulling: the caller idles the
 * stream and the library calls back with a pointer into the device buffer
 * and the number of frames to fill; between idles it may wait for the
 * device's signal (wasapi_wait).
 * Plain C functions; no exception leaves them, and the library keeps no
 * state of its own besides the streams. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELSINK_EXPORT __attribute__((visibility("default")))

typedef struct wasapi_stream wasapi_stream;

/* Writes frames x block align bytes at data. Runs inside wasapi_idle, on
 * the thread that called it. */
typedef void (*wasapi_callback)(void* user, uint8_t* data, uint32_t frames);

/* Opens the stream (channels, bits per sample, sample rate) with its whole
 * buffer queued as silence and the client not started; user is handed back
 * to every callback. When there is no device to open, the stream is opened
 * without one and waits for one to appear; null on any other failure, with
 * nothing left allocated. */
VELSINK_EXPORT wasapi_stream* wasapi_open(void* user, int32_t channels, int32_t bits, int32_t rate);
/* As wasapi_open with a buffer of buffer_ms milliseconds (1 to 2000; null
 * otherwise). */
VELSINK_EXPORT wasapi_stream* wasapi_open_ex(void* user, int32_t channels, int32_t bits, int32_t rate,
                                             int32_t buffer_ms);
/* Waits until the device has taken frames (a started stream is signalled
 * once per device period, and once at wasapi_stop) or timeout_ms have
 * passed: 1 when signalled, 0 otherwise. Never takes the stream's lock; the
 * thread that idles calls it, between idles. */
VELSINK_EXPORT int32_t wasapi_wait(wasapi_stream* stream, uint32_t timeout_ms);
/* Microseconds from a frame's hand-over in the callback to its playing, as
 * the audio client reports it (its buffer, what the device queues beyond
 * it, the sound server's buffering); 0 while there is no device. */
VELSINK_EXPORT int64_t wasapi_latency_us(wasapi_stream* stream);
/* Releases everything and frees the handle; does not stop the stream. */
VELSINK_EXPORT void wasapi_close(wasapi_stream* stream);
/* 1 when the free part of the buffer (65 frames or more) went through the
 * callback as one block, 0 when nothing happened. When the device has gone
 * away it opens the default device again, at most four times a second, and
 * starts it if the stream was started; nothing is played late. */
VELSINK_EXPORT int32_t wasapi_idle(wasapi_stream* stream, wasapi_callback callback);
/* The audio client's HRESULT, passed through. */
VELSINK_EXPORT int32_t wasapi_start(wasapi_stream* stream);
VELSINK_EXPORT int32_t wasapi_stop(wasapi_stream* stream);
VELSINK_EXPORT int32_t wasapi_reset(wasapi_stream* stream);
/* 1 when the device enumerator can be created, else 0. */
VELSINK_EXPORT int32_t wasapi_available(void);
/* 1 when the default render endpoint can be reached now (a device, and the
 * sound server behind it), else 0. Opens nothing that stays open. */
VELSINK_EXPORT int32_t wasapi_device_present(void);

#ifdef __cplusplus
}
#endif

#endif

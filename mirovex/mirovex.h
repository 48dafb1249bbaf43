/* mirovex: a small media-decoding library with a plain C interface.
 *
 * The caller supplies every byte of the source through its own read and seek
 * callbacks; the library never opens a file or a URL by itself. Decoded audio
 * is interleaved PCM at the source's own rate and channel count: 16-bit signed
 * for 8- and 16-bit integer sources, 32-bit float for everything else.
 * Records and buffers handed to the caller come from the allocator installed
 * with mx_mem_mgr (malloc/realloc/free until one is installed).
 *
 * Record layout: the documented fields sit on fixed offsets in a 32-bit build
 * (checked below); on 64-bit targets the records are naturally aligned, so
 * fields behind a pointer move. Callers use the field names, never offsets.
 *
 * No function lets an exception or a log line escape.
 */
#ifndef MIROVEX_H
#define MIROVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MX_CALL __cdecl
#else
#define MX_CALL
#endif

#if defined(MIROVEX_BUILD) && defined(__GNUC__)
#define MX_EXPORT __attribute__((visibility("default")))
#else
#define MX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Allocator of the library's records and buffers. realloc with a null block
 * allocates; free with a null block does nothing. A null result means out of
 * memory. */
typedef void*(MX_CALL* mx_alloc_proc)(size_t size);
typedef void*(MX_CALL* mx_realloc_proc)(void* block, size_t size);
typedef void(MX_CALL* mx_free_proc)(void* block);

/* Source callbacks. sender is the pointer given to mx_open.
 * read: returns the bytes copied into buffer, 0 at the end, < 0 on error.
 * seek: origin 0/1/2 = from the start / current position / end; returns the
 *       new absolute position, < 0 on error. The library only asks for
 *       origins 0 to 2; it works out the source size itself.
 * The source begins at the callback's position when mx_open is called; the
 * library reads and seeks only from there on.
 * open: optional; called once by mx_open, non-zero means success.
 * close: optional; called once by mx_free for a source that was opened. */
typedef int32_t(MX_CALL* mx_open_proc)(void* sender);
typedef int32_t(MX_CALL* mx_read_proc)(void* sender, void* buffer, int32_t size);
typedef int64_t(MX_CALL* mx_seek_proc)(void* sender, int64_t position, int32_t origin);
typedef void(MX_CALL* mx_close_proc)(void* sender);

enum { MX_STREAM_UNKNOWN = 0, MX_STREAM_AUDIO = 1, MX_STREAM_VIDEO = 2, MX_STREAM_SUBTITLE = 3, MX_STREAM_DATA = 4 };

struct mx_instance_state;
struct mx_decoder_state;
struct mx_package_state;

/* One opened (or failed) source. */
typedef struct mx_instance {
  uint8_t Opened; /* non-zero once the source has been opened */
  uint8_t Reserved0[3];
  int32_t StreamCount;             /* streams found; 0 when opening failed */
  char FormatName[64];             /* short name of the container format, NUL-terminated */
  uint8_t Reserved1[2544];         /* room kept for later fields */
  int32_t Duration;                /* length of the source in milliseconds, -1 when unknown */
  struct mx_instance_state* State; /* private */
} mx_instance;

/* Filled by mx_get_stream_info; exactly 32 bytes on every target. */
typedef struct mx_stream_info {
  uint8_t StreamType; /* MX_STREAM_... */
  uint8_t Reserved0[3];
  int32_t SamplesPerSecond; /* audio: source rate */
  int32_t ChannelCount;     /* audio: source channels */
  int32_t BitDepth;         /* audio: bits per sample of the decoded PCM (16 or 32) */
  int32_t Duration;         /* milliseconds, -1 when unknown */
  int32_t Width;            /* video: picture size */
  int32_t Height;
  int32_t Reserved1;
} mx_stream_info;

/* Decodes one audio stream. DataBuffer/DataSize/Timecode describe the output
 * of the last successful mx_decode_package; the buffer stays valid until the
 * next mx_decode_package, mx_seek or mx_free_decoder on this decoder. */
typedef struct mx_decoder {
  int32_t FrameCount; /* frames in DataBuffer */
  int32_t Reserved0;
  double Timecode;      /* start of the decoded data in seconds */
  double BlockDuration; /* length of the decoded data in seconds */
  int32_t SamplesPerSecond;
  int32_t BitDepth; /* 16 (signed) or 32 (float) */
  int32_t ChannelCount;
  int32_t Reserved1[3];
  int32_t StreamIndex;            /* the stream this decoder decodes */
  void* DataBuffer;               /* interleaved PCM, owned by the library */
  int32_t DataSize;               /* bytes in DataBuffer */
  struct mx_decoder_state* State; /* private */
} mx_decoder;

/* One demuxed packet of any stream. */
typedef struct mx_package {
  int32_t Size;                   /* bytes of compressed data; 0 for the end marker */
  int32_t Flags;                  /* MX_PACKAGE_... */
  int32_t StreamIndex;            /* the stream the package belongs to */
  struct mx_package_state* State; /* private */
} mx_package;

enum {
  MX_PACKAGE_KEY = 1, /* starts at a key frame */
  MX_PACKAGE_END = 2  /* end marker: decoding it drains the decoder */
};

#ifdef __cplusplus
#define MX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define MX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
/* The fixed offsets the engine's records rely on. */
MX_STATIC_ASSERT(offsetof(mx_instance, Opened) == 0, "Opened");
MX_STATIC_ASSERT(offsetof(mx_instance, StreamCount) == 4, "StreamCount");
MX_STATIC_ASSERT(offsetof(mx_instance, Duration) == 2616, "Duration");
MX_STATIC_ASSERT(offsetof(mx_decoder, Timecode) == 8, "Timecode");
MX_STATIC_ASSERT(offsetof(mx_decoder, SamplesPerSecond) == 24, "SamplesPerSecond");
MX_STATIC_ASSERT(offsetof(mx_decoder, BitDepth) == 28, "BitDepth");
MX_STATIC_ASSERT(offsetof(mx_decoder, ChannelCount) == 32, "ChannelCount");
MX_STATIC_ASSERT(offsetof(mx_decoder, StreamIndex) == 48, "StreamIndex");
MX_STATIC_ASSERT(offsetof(mx_decoder, DataBuffer) == 52, "DataBuffer");
MX_STATIC_ASSERT(offsetof(mx_decoder, DataSize) == 56, "DataSize");
MX_STATIC_ASSERT(offsetof(mx_package, StreamIndex) == 8, "StreamIndex");
#endif
MX_STATIC_ASSERT(sizeof(mx_stream_info) == 32, "stream info record is 32 bytes");

/* Installs the allocator. Call once, before any other function. */
MX_EXPORT void MX_CALL mx_mem_mgr(mx_alloc_proc alloc, mx_realloc_proc resize, mx_free_proc release);

/* A new, unopened instance, or null when out of memory. */
MX_EXPORT mx_instance* MX_CALL mx_init(void);

/* Opens the source through the callbacks (read is required, the others may be
 * null; without seek the source is read strictly forward). Fills Opened,
 * StreamCount, FormatName and Duration. Returns 1 on success, 0 otherwise.
 * An instance is opened at most once. */
MX_EXPORT int32_t MX_CALL mx_open(mx_instance* instance, void* sender, mx_open_proc open, mx_read_proc read,
                                  mx_seek_proc seek, mx_close_proc close);

/* Fills the 32-byte record for stream index; returns 1, or 0 for a bad index
 * (the record is then zeroed). */
MX_EXPORT int32_t MX_CALL mx_get_stream_info(mx_instance* instance, int32_t index, mx_stream_info* info);

/* A decoder for audio stream index, or null when the stream is not audio or
 * cannot be decoded. */
MX_EXPORT mx_decoder* MX_CALL mx_create_decoder(mx_instance* instance, int32_t index);

/* The next package of any stream. After the last packet of the source comes
 * one end marker for each live decoder; then null. */
MX_EXPORT mx_package* MX_CALL mx_read_package(mx_instance* instance);

/* Decodes a package of the decoder's stream. Returns the frames now in
 * DataBuffer (> 0), 0 when the package yielded nothing or belongs to another
 * stream, < 0 on a decoding error: the codec refused the package, a checksum
 * did not match, or it flagged a frame as damaged; nothing of the package is
 * delivered. */
MX_EXPORT int32_t MX_CALL mx_decode_package(mx_package* package, mx_decoder* decoder);

MX_EXPORT void MX_CALL mx_free_package(mx_package* package);

/* Moves the source so that the following packages start near target_ms:
 * direction -1 looks for a point at or before the target, 0 at or after it.
 * Returns 1 on success, 0 otherwise (decoding then goes on from where it
 * stood); always 0 for a source opened without a seek callback. */
MX_EXPORT int32_t MX_CALL mx_seek(mx_decoder* decoder, int32_t direction, int64_t target_ms);

MX_EXPORT void MX_CALL mx_free_decoder(mx_decoder* decoder);

/* Closes the source and releases the instance. Decoders still alive are
 * detached: their records stay valid until mx_free_decoder but decode nothing. */
MX_EXPORT void MX_CALL mx_free(mx_instance* instance);

#ifdef __cplusplus
}
#endif

#endif

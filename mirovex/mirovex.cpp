// mirovex over FFmpeg: demuxing through caller-supplied callbacks, audio
// decoding and conversion to interleaved 16-bit or float PCM.
//
// Every export is a C boundary: nothing thrown inside may leave it. Two
// settings are made once for the whole process: FFmpeg's own log is
// silenced, and no single FFmpeg block may exceed kMaxFFmpegBlock.
#define MIROVEX_BUILD
#include "mirovex/mirovex.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

// ---------------------------------------------------------------------------
// Allocator

namespace {

void* MX_CALL DefaultAlloc(size_t size) { return std::malloc(size ? size : 1); }
void* MX_CALL DefaultResize(void* block, size_t size) { return std::realloc(block, size ? size : 1); }
void MX_CALL DefaultRelease(void* block) { std::free(block); }

std::atomic<mx_alloc_proc> GAlloc{DefaultAlloc};
std::atomic<mx_realloc_proc> GResize{DefaultResize};
std::atomic<mx_free_proc> GRelease{DefaultRelease};

void* MemAlloc(size_t size) noexcept {
  try {
    return GAlloc.load(std::memory_order_acquire)(size);
  } catch (...) {
    return nullptr;
  }
}

void* MemResize(void* block, size_t size) noexcept {
  try {
    return GResize.load(std::memory_order_acquire)(block, size);
  } catch (...) {
    return nullptr;
  }
}

void MemFree(void* block) noexcept {
  if (!block) return;
  try {
    GRelease.load(std::memory_order_acquire)(block);
  } catch (...) {
  }
}

void NullLog(void*, int, const char*, va_list) {}

// Demuxers trust size fields: a 131-byte WAV whose LIST chunk claims 1.7 GB
// of tag text gets that much zeroed memory before the read fails. Nothing an
// audio file legitimately needs (packets, probe buffers, tags, cover art,
// index tables) comes near this cap, so a larger request is refused and the
// demuxer drops that chunk or the file, as it does on any allocation failure.
constexpr size_t kMaxFFmpegBlock = size_t{128} << 20;

void SetUpFFmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(NullLog);
    av_max_alloc(kMaxFFmpegBlock);
  });
}

// Size queries and FFmpeg's seek flags never reach the caller's callback.
constexpr int kIOBufferSize = 32768;
// The caller's DataSize is a signed 32-bit count.
constexpr int64_t kMaxDataSize = std::numeric_limits<int32_t>::max();

int32_t ClampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// 16-bit output for 8- and 16-bit integer sources, float for everything else.
AVSampleFormat OutputFormatFor(int format) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return AV_SAMPLE_FMT_S16;
    default: return AV_SAMPLE_FMT_FLT;
  }
}

int BitDepthOf(AVSampleFormat format) { return format == AV_SAMPLE_FMT_S16 ? 16 : 32; }

int32_t MillisecondsOf(int64_t ts, AVRational tb) {
  if (ts == AV_NOPTS_VALUE || ts < 0 || tb.den == 0) return -1;
  return ClampToInt32(std::llround(static_cast<double>(ts) * av_q2d(tb) * 1000.0));
}

}  // namespace

// ---------------------------------------------------------------------------
// Private state. Each record and its state share one block from the caller's
// allocator; FFmpeg's own objects use FFmpeg's allocator.

struct mx_decoder_state {
  mx_decoder* Record = nullptr;
  mx_instance_state* Owner = nullptr;  // none once the instance was freed
  mx_decoder* Next = nullptr;          // the owner's list of live decoders
  AVCodecContext* Codec = nullptr;
  AVFrame* Frame = nullptr;
  SwrContext* Converter = nullptr;
  // The input side the converter was set up for.
  int InFormat = AV_SAMPLE_FMT_NONE;
  int InRate = 0;
  AVChannelLayout InLayout{};
  // The announced output format; every frame is converted to it.
  AVSampleFormat OutFormat = AV_SAMPLE_FMT_FLT;
  int OutRate = 0;
  AVChannelLayout OutLayout{};
  int FrameBytes = 0;
  size_t Capacity = 0;  // bytes allocated at Record->DataBuffer
  AVRational TimeBase{0, 1};
  int64_t StartTime = 0;
  double NextTimecode = 0.0;  // used for frames without a timestamp
  bool Drained = false;       // the end marker has been decoded
};

struct mx_instance_state {
  mx_instance* Record = nullptr;
  void* Sender = nullptr;
  mx_read_proc Read = nullptr;
  mx_seek_proc Seek = nullptr;
  mx_close_proc Close = nullptr;
  bool OpenCalled = false;
  bool CloseDue = false;
  AVIOContext* IO = nullptr;
  AVFormatContext* Format = nullptr;
  int64_t SourceSize = -1;
  int64_t Base = 0;  // where the caller's source stood at mx_open: FFmpeg's offset 0
  bool AtEnd = false;
  mx_decoder* Decoders = nullptr;   // live decoders, newest first
  mx_decoder* EndCursor = nullptr;  // next decoder to get an end marker
};

struct mx_package_state {
  AVPacket* Packet = nullptr;  // none for an end marker
};

namespace {

struct TInstanceBlock {
  mx_instance Record;
  mx_instance_state State;
};

struct TDecoderBlock {
  mx_decoder Record;
  mx_decoder_state State;
};

struct TPackageBlock {
  mx_package Record;
  mx_package_state State;
};

template <class TBlock>
TBlock* NewBlock() {
  void* p = MemAlloc(sizeof(TBlock));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof(TBlock));
  auto* b = ::new (p) TBlock{};
  b->Record.State = &b->State;
  return b;
}

template <class TBlock>
void FreeBlock(TBlock* b) {
  if (!b) return;
  b->~TBlock();
  MemFree(b);
}

template <class TBlock, class TRecord>
TBlock* BlockOf(TRecord* r) {
  static_assert(offsetof(TBlock, Record) == 0);
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the record is the first member of its block
  return reinterpret_cast<TBlock*>(r);
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
}

// --- source access ---------------------------------------------------------

int ReadThunk(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<mx_instance_state*>(opaque);
  int32_t n = s->Read(s->Sender, buf, size);
  if (n > size) n = size;
  if (n > 0) return n;
  return n == 0 ? AVERROR_EOF : AVERROR(EIO);
}

int64_t SeekThunk(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<mx_instance_state*>(opaque);
  if (whence & AVSEEK_SIZE) {
    // The caller's seek does not answer size queries; find the end and
    // come back to where the source stood.
    if (s->SourceSize >= 0) return s->SourceSize;
    int64_t here = s->Seek(s->Sender, 0, 1);
    if (here < 0) return AVERROR(ENOSYS);
    int64_t end = s->Seek(s->Sender, 0, 2);
    int64_t back = s->Seek(s->Sender, here, 0);
    if (end < s->Base || back != here) return AVERROR(EIO);
    s->SourceSize = end - s->Base;
    return s->SourceSize;
  }
  whence &= ~AVSEEK_FORCE;
  if (whence < 0 || whence > 2) return AVERROR(EINVAL);
  if (whence == 0) offset += s->Base;
  int64_t r = s->Seek(s->Sender, offset, whence);
  if (r < s->Base) return AVERROR(EIO);
  return r - s->Base;
}

// Only the caller's callbacks may be used: nested resources (playlists,
// concatenation lists, image sequences) are refused.
int DenyNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// --- decoding ----------------------------------------------------------------

void ReleaseCodec(mx_decoder_state& d) {
  swr_free(&d.Converter);
  av_frame_free(&d.Frame);
  avcodec_free_context(&d.Codec);
  av_channel_layout_uninit(&d.InLayout);
  av_channel_layout_uninit(&d.OutLayout);
}

bool EnsureCapacity(mx_decoder_state& d, int64_t bytes) {
  if (bytes > kMaxDataSize) return false;
  if (static_cast<size_t>(bytes) <= d.Capacity) return true;
  size_t want = d.Capacity ? d.Capacity : 4096;
  while (want < static_cast<size_t>(bytes)) want *= 2;
  if (want > static_cast<size_t>(kMaxDataSize)) want = static_cast<size_t>(kMaxDataSize);
  void* p = MemResize(d.Record->DataBuffer, want);
  if (!p) return false;
  d.Record->DataBuffer = p;
  d.Capacity = want;
  return true;
}

bool SameInput(const mx_decoder_state& d, const AVFrame* f) {
  return d.Converter && f->format == d.InFormat && f->sample_rate == d.InRate &&
         av_channel_layout_compare(&f->ch_layout, &d.InLayout) == 0;
}

bool SetUpConverter(mx_decoder_state& d, const AVFrame* f) {
  swr_free(&d.Converter);
  av_channel_layout_uninit(&d.InLayout);
  d.InFormat = AV_SAMPLE_FMT_NONE;
  AVChannelLayout in{};
  if (f->ch_layout.nb_channels > 0) {
    if (av_channel_layout_copy(&in, &f->ch_layout) < 0) return false;
  } else {
    return false;
  }
  int rc = swr_alloc_set_opts2(&d.Converter, &d.OutLayout, d.OutFormat, d.OutRate, &in,
                               static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
  if (rc < 0 || swr_init(d.Converter) < 0) {
    swr_free(&d.Converter);
    av_channel_layout_uninit(&in);
    return false;
  }
  d.InLayout = in;
  d.InFormat = f->format;
  d.InRate = f->sample_rate;
  return true;
}

// Appends the frame, converted to the announced format, to the data buffer.
void AppendFrame(mx_decoder_state& d, const AVFrame* f) {
  mx_decoder& r = *d.Record;
  if (f->nb_samples <= 0) return;
  if (!SameInput(d, f) && !SetUpConverter(d, f)) return;  // unusable frame: skipped
  int64_t room = swr_get_out_samples(d.Converter, f->nb_samples);
  if (room <= 0) return;
  int64_t used = static_cast<int64_t>(r.FrameCount) * d.FrameBytes;
  if (!EnsureCapacity(d, used + room * d.FrameBytes)) return;
  uint8_t* out = static_cast<uint8_t*>(r.DataBuffer) + used;
  int got = swr_convert(d.Converter, &out, static_cast<int>(room), const_cast<const uint8_t**>(f->extended_data),
                        f->nb_samples);
  if (got > 0) r.FrameCount += got;
}

// Whatever the converter still holds (only when it resamples).
void DrainConverter(mx_decoder_state& d) {
  mx_decoder& r = *d.Record;
  if (!d.Converter) return;
  int64_t room = swr_get_out_samples(d.Converter, 0);
  if (room <= 0) return;
  int64_t used = static_cast<int64_t>(r.FrameCount) * d.FrameBytes;
  if (!EnsureCapacity(d, used + room * d.FrameBytes)) return;
  uint8_t* out = static_cast<uint8_t*>(r.DataBuffer) + used;
  int got = swr_convert(d.Converter, &out, static_cast<int>(room), nullptr, 0);
  if (got > 0) r.FrameCount += got;
}

// Sends one packet (none drains the codec) and collects every frame that
// comes out of it. Returns the frames delivered, or -1 on an error: the
// codec refused the packet or flagged a frame of it as damaged, and then
// nothing of the packet is delivered.
int32_t DecodeInto(mx_decoder_state& d, const AVPacket* packet) {
  mx_decoder& r = *d.Record;
  r.FrameCount = 0;
  r.DataSize = 0;
  r.BlockDuration = 0.0;

  bool failed = false;
  int rc = avcodec_send_packet(d.Codec, packet);
  if (rc < 0 && rc != AVERROR_EOF) failed = true;

  bool first = true;
  double start = d.NextTimecode;
  for (;;) {
    rc = avcodec_receive_frame(d.Codec, d.Frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      failed = true;
      break;
    }
    if ((d.Frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || d.Frame->decode_error_flags != 0) failed = true;
    if (failed) {
      av_frame_unref(d.Frame);
      continue;  // drained all the same, so the codec can take the next packet
    }
    if (first) {
      int64_t ts = d.Frame->best_effort_timestamp;
      if (ts != AV_NOPTS_VALUE && d.TimeBase.den != 0) {
        double t = static_cast<double>(ts - d.StartTime) * av_q2d(d.TimeBase);
        start = t > 0.0 ? t : 0.0;
      }
      first = false;
    }
    AppendFrame(d, d.Frame);
    av_frame_unref(d.Frame);
  }
  if (failed) {
    r.FrameCount = 0;
    return -1;
  }
  if (!packet) DrainConverter(d);

  r.DataSize = static_cast<int32_t>(static_cast<int64_t>(r.FrameCount) * d.FrameBytes);
  if (r.FrameCount > 0) {
    r.Timecode = start;
    r.BlockDuration = static_cast<double>(r.FrameCount) / d.OutRate;
    d.NextTimecode = start + r.BlockDuration;
    return r.FrameCount;
  }
  return failed ? -1 : 0;
}

void DetachDecoder(mx_decoder_state& d) {
  ReleaseCodec(d);
  d.Owner = nullptr;
  d.Next = nullptr;
}

void UnlinkDecoder(mx_instance_state& s, mx_decoder* dec) {
  for (mx_decoder** p = &s.Decoders; *p; p = &(*p)->State->Next) {
    if (*p == dec) {
      *p = dec->State->Next;
      break;
    }
  }
  if (s.EndCursor == dec) s.EndCursor = dec->State->Next;
}

void ResetAfterSeek(mx_instance_state& s) {
  s.AtEnd = false;
  s.EndCursor = nullptr;
  for (mx_decoder* dec = s.Decoders; dec; dec = dec->State->Next) {
    mx_decoder_state& d = *dec->State;
    avcodec_flush_buffers(d.Codec);
    swr_free(&d.Converter);  // drop samples held for the old position
    d.Drained = false;
    dec->FrameCount = 0;
    dec->DataSize = 0;
  }
}

void FillStreamInfo(const AVStream* st, mx_stream_info& info) {
  std::memset(&info, 0, sizeof info);
  const AVCodecParameters* par = st->codecpar;
  info.Duration = MillisecondsOf(st->duration, st->time_base);
  switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      info.StreamType = MX_STREAM_AUDIO;
      info.SamplesPerSecond = par->sample_rate;
      info.ChannelCount = par->ch_layout.nb_channels;
      info.BitDepth = BitDepthOf(OutputFormatFor(par->format));
      break;
    case AVMEDIA_TYPE_VIDEO:
      info.StreamType = MX_STREAM_VIDEO;
      info.Width = par->width;
      info.Height = par->height;
      break;
    case AVMEDIA_TYPE_SUBTITLE: info.StreamType = MX_STREAM_SUBTITLE; break;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT: info.StreamType = MX_STREAM_DATA; break;
    default: info.StreamType = MX_STREAM_UNKNOWN; break;
  }
}

int32_t SourceDuration(const AVFormatContext* fmt) {
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0)
    return ClampToInt32(std::llround(static_cast<double>(fmt->duration) / 1000.0));
  int32_t best = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    int32_t ms = MillisecondsOf(fmt->streams[i]->duration, fmt->streams[i]->time_base);
    if (ms > best) best = ms;
  }
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports

extern "C" {

MX_EXPORT void MX_CALL mx_mem_mgr(mx_alloc_proc alloc, mx_realloc_proc resize, mx_free_proc release) {
  try {
    SetUpFFmpeg();
  } catch (...) {
  }
  // A partial set would pair one allocator's blocks with another's release.
  if (!alloc || !resize || !release) {
    alloc = DefaultAlloc;
    resize = DefaultResize;
    release = DefaultRelease;
  }
  GAlloc.store(alloc, std::memory_order_release);
  GResize.store(resize, std::memory_order_release);
  GRelease.store(release, std::memory_order_release);
}

MX_EXPORT mx_instance* MX_CALL mx_init(void) {
  try {
    SetUpFFmpeg();
    TInstanceBlock* b = NewBlock<TInstanceBlock>();
    if (!b) return nullptr;
    b->State.Record = &b->Record;
    b->Record.Duration = -1;
    return &b->Record;
  } catch (...) {
    return nullptr;
  }
}

MX_EXPORT int32_t MX_CALL mx_open(mx_instance* instance, void* sender, mx_open_proc open, mx_read_proc read,
                                  mx_seek_proc seek, mx_close_proc close) {
  try {
    if (!instance || !instance->State || !read) return 0;
    mx_instance_state& s = *instance->State;
    if (s.OpenCalled) return 0;
    s.OpenCalled = true;
    s.Sender = sender;
    s.Read = read;
    s.Seek = seek;
    s.Close = close;

    if (open && !open(sender)) return 0;
    s.CloseDue = true;
    // The source begins where the caller's stream stands now, whether or
    // not it can seek.
    if (seek) {
      s.Base = seek(sender, 0, 1);
      if (s.Base < 0) return 0;
    }

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    if (!buffer) return 0;
    s.IO = avio_alloc_context(buffer, kIOBufferSize, 0, &s, ReadThunk, nullptr, seek ? SeekThunk : nullptr);
    if (!s.IO) {
      av_free(buffer);
      return 0;
    }
    if (!seek) s.IO->seekable = 0;

    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) return 0;
    fmt->pb = s.IO;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = DenyNestedOpen;
    fmt->protocol_whitelist = av_strdup("none");
    // On failure FFmpeg frees the context (not our I/O context) and clears fmt.
    if (avformat_open_input(&fmt, "", nullptr, nullptr) < 0) return 0;
    s.Format = fmt;
    // Missing parameters of some streams are no reason to give up the rest.
    avformat_find_stream_info(fmt, nullptr);

    instance->Opened = 1;
    instance->StreamCount = ClampToInt32(fmt->nb_streams);
    if (fmt->iformat && fmt->iformat->name) {
      std::strncpy(instance->FormatName, fmt->iformat->name, sizeof instance->FormatName - 1);
      instance->FormatName[sizeof instance->FormatName - 1] = '\0';
    }
    instance->Duration = SourceDuration(fmt);
    return 1;
  } catch (...) {
    return 0;
  }
}

MX_EXPORT int32_t MX_CALL mx_get_stream_info(mx_instance* instance, int32_t index, mx_stream_info* info) {
  try {
    if (!info) return 0;
    std::memset(info, 0, sizeof *info);
    if (!instance || !instance->State || !instance->State->Format) return 0;
    AVFormatContext* fmt = instance->State->Format;
    if (index < 0 || static_cast<unsigned>(index) >= fmt->nb_streams) return 0;
    FillStreamInfo(fmt->streams[index], *info);
    return 1;
  } catch (...) {
    return 0;
  }
}

MX_EXPORT mx_decoder* MX_CALL mx_create_decoder(mx_instance* instance, int32_t index) {
  TDecoderBlock* b = nullptr;
  try {
    if (!instance || !instance->State || !instance->State->Format) return nullptr;
    mx_instance_state& s = *instance->State;
    AVFormatContext* fmt = s.Format;
    if (index < 0 || static_cast<unsigned>(index) >= fmt->nb_streams) return nullptr;
    AVStream* st = fmt->streams[index];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return nullptr;

    b = NewBlock<TDecoderBlock>();
    if (!b) return nullptr;
    mx_decoder_state& d = b->State;
    d.Record = &b->Record;
    d.Codec = avcodec_alloc_context3(codec);
    d.Frame = av_frame_alloc();
    if (!d.Codec || !d.Frame || avcodec_parameters_to_context(d.Codec, par) < 0) throw 0;
    d.Codec->pkt_timebase = st->time_base;
    // Checksums are checked and a mismatch is an error: damaged data is
    // dropped rather than played as noise.
    d.Codec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
    if (avcodec_open2(d.Codec, codec, nullptr) < 0) throw 0;

    // The format is fixed now; frames that differ later are converted to it.
    int rate = d.Codec->sample_rate > 0 ? d.Codec->sample_rate : par->sample_rate;
    const AVChannelLayout& layout = d.Codec->ch_layout.nb_channels > 0 ? d.Codec->ch_layout : par->ch_layout;
    int channels = layout.nb_channels;
    if (rate <= 0 || channels <= 0) throw 0;
    int format = d.Codec->sample_fmt != AV_SAMPLE_FMT_NONE ? d.Codec->sample_fmt : par->format;
    if (av_channel_layout_copy(&d.OutLayout, &layout) < 0) throw 0;
    d.OutFormat = OutputFormatFor(format);
    d.OutRate = rate;
    d.FrameBytes = channels * av_get_bytes_per_sample(d.OutFormat);
    d.TimeBase = st->time_base;
    d.StartTime = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;

    mx_decoder& r = b->Record;
    r.SamplesPerSecond = rate;
    r.BitDepth = BitDepthOf(d.OutFormat);
    r.ChannelCount = channels;
    r.StreamIndex = index;

    d.Owner = &s;
    d.Next = s.Decoders;
    s.Decoders = &r;
    return &r;
  } catch (...) {
    if (b) {
      ReleaseCodec(b->State);
      FreeBlock(b);
    }
    return nullptr;
  }
}

MX_EXPORT mx_package* MX_CALL mx_read_package(mx_instance* instance) {
  AVPacket* packet = nullptr;
  try {
    if (!instance || !instance->State || !instance->State->Format) return nullptr;
    mx_instance_state& s = *instance->State;
    if (!s.AtEnd) {
      packet = av_packet_alloc();
      if (!packet) return nullptr;
      int rc = av_read_frame(s.Format, packet);
      // Our callbacks never ask to be retried; a stray EAGAIN gets a few.
      for (int tries = 0; rc == AVERROR(EAGAIN) && tries < 16; ++tries) rc = av_read_frame(s.Format, packet);
      if (rc >= 0) {
        TPackageBlock* b = NewBlock<TPackageBlock>();
        if (!b) {
          av_packet_free(&packet);
          return nullptr;
        }
        b->State.Packet = packet;
        b->Record.Size = packet->size;
        b->Record.Flags = (packet->flags & AV_PKT_FLAG_KEY) ? MX_PACKAGE_KEY : 0;
        b->Record.StreamIndex = packet->stream_index;
        return &b->Record;
      }
      av_packet_free(&packet);
      // Any other error ends the source, as a damaged tail would.
      s.AtEnd = true;
      s.EndCursor = s.Decoders;
    }
    // One end marker per live decoder, so that codecs with a delay give
    // up their last frames.
    while (s.EndCursor) {
      mx_decoder* dec = s.EndCursor;
      s.EndCursor = dec->State->Next;
      if (dec->State->Drained) continue;
      TPackageBlock* b = NewBlock<TPackageBlock>();
      if (!b) return nullptr;
      b->Record.Flags = MX_PACKAGE_END;
      b->Record.StreamIndex = dec->StreamIndex;
      return &b->Record;
    }
    return nullptr;
  } catch (...) {
    av_packet_free(&packet);
    return nullptr;
  }
}

MX_EXPORT int32_t MX_CALL mx_decode_package(mx_package* package, mx_decoder* decoder) {
  try {
    if (!package || !package->State || !decoder || !decoder->State) return 0;
    mx_decoder_state& d = *decoder->State;
    if (!d.Codec || package->StreamIndex != decoder->StreamIndex) return 0;
    if (package->Flags & MX_PACKAGE_END) {
      if (d.Drained) return 0;
      d.Drained = true;
      return DecodeInto(d, nullptr);
    }
    if (!package->State->Packet || d.Drained) return 0;
    return DecodeInto(d, package->State->Packet);
  } catch (...) {
    return -1;
  }
}

MX_EXPORT void MX_CALL mx_free_package(mx_package* package) {
  try {
    if (!package || !package->State) return;
    TPackageBlock* b = BlockOf<TPackageBlock>(package);
    av_packet_free(&b->State.Packet);
    FreeBlock(b);
  } catch (...) {
  }
}

MX_EXPORT int32_t MX_CALL mx_seek(mx_decoder* decoder, int32_t direction, int64_t target_ms) {
  try {
    if (!decoder || !decoder->State || !decoder->State->Owner) return 0;
    mx_instance_state& s = *decoder->State->Owner;
    // A forward-only source cannot be repositioned; trying would leave
    // the demuxer wherever its attempt gave up.
    if (!s.Format || !s.Seek) return 0;
    // Keep the microsecond target representable.
    constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 4000;
    if (target_ms < 0) target_ms = 0;
    if (target_ms > kMaxMs) target_ms = kMaxMs;
    int64_t ts = target_ms * 1000;
    if (s.Format->start_time != AV_NOPTS_VALUE && s.Format->start_time > 0) ts += s.Format->start_time;
    int flags = direction < 0 ? AVSEEK_FLAG_BACKWARD : 0;
    if (av_seek_frame(s.Format, -1, ts, flags) < 0) return 0;
    ResetAfterSeek(s);
    return 1;
  } catch (...) {
    return 0;
  }
}

MX_EXPORT void MX_CALL mx_free_decoder(mx_decoder* decoder) {
  try {
    if (!decoder || !decoder->State) return;
    TDecoderBlock* b = BlockOf<TDecoderBlock>(decoder);
    if (b->State.Owner) UnlinkDecoder(*b->State.Owner, decoder);
    ReleaseCodec(b->State);
    MemFree(b->Record.DataBuffer);
    FreeBlock(b);
  } catch (...) {
  }
}

MX_EXPORT void MX_CALL mx_free(mx_instance* instance) {
  try {
    if (!instance || !instance->State) return;
    TInstanceBlock* b = BlockOf<TInstanceBlock>(instance);
    mx_instance_state& s = b->State;
    for (mx_decoder* dec = s.Decoders; dec;) {
      mx_decoder* next = dec->State->Next;
      DetachDecoder(*dec->State);
      dec = next;
    }
    s.Decoders = nullptr;
    if (s.Format) avformat_close_input(&s.Format);  // leaves our I/O context alone
    if (s.IO) {
      av_freep(&s.IO->buffer);
      avio_context_free(&s.IO);
    }
    if (s.CloseDue && s.Close) s.Close(s.Sender);
    FreeBlock(b);
  } catch (...) {
  }
}

}  // extern "C"

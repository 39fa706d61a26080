// Probe and decode through libavformat and libavcodec (FFmpeg 5.1).
//
// Exactness: FFmpeg's lossless decoders hand integer samples left-justified
// in the sample format's width (24-bit ALAC, WavPack and TTA as 32-bit
// samples with the low 8 bits zero; the tests check ALAC, WavPack and TTA of
// a WAV against the WAV), so value / 2^(width-1) is value / 2^(bits-1) of
// the coded sample, the WAV reader's scale, exactly. Float formats are
// taken as they are. No resampler or channel mixer is in the path.
//
// Length: the list needs the frame count before the split. Where the
// container counts its duration in samples (MP4's edit list, WavPack's,
// APE's and TTA's headers) that count is taken; otherwise (ASF states
// milliseconds, and its encoders may drop a last partial packet) the probe
// decodes the stream once and counts. A bit-rate estimate is never taken.
// AAC decoders give a few frames beyond the stated length (the last
// packet's padding): those are dropped. A lossless stream that gives fewer
// or more frames than stated is damaged.
//
// Errors: the decoders run with their checks on (CRCs, bit-stream errors,
// explode on the first error) on the calling thread, and FFmpeg's own log
// line of the error is kept as the reason.
#include "engine/sources/ffmpeg_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/texts.h"
#include "engine/sources/reader_status.h"
#include "engine/sources/source_checks.h"
#include "engine/sources/source_extensions.h"

namespace tolvane {
namespace {

constexpr std::size_t kBlockFrames = 8192;

// Every FFmpeg function this reader calls.
#define TOLVANE_AV_FUNCTIONS(X) \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_unref) X(av_get_packed_sample_fmt) \
  X(av_get_sample_fmt_name) X(av_log_set_callback) X(av_rescale_q) \
  X(av_sample_fmt_is_planar) X(av_strerror) X(av_packet_alloc) X(av_packet_free) \
  X(av_packet_unref) X(avcodec_alloc_context3) X(avcodec_descriptor_get) \
  X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2) \
  X(avcodec_parameters_to_context) X(avcodec_receive_frame) X(avcodec_send_packet) \
  X(av_find_best_stream) X(av_read_frame) X(avformat_close_input) \
  X(avformat_find_stream_info) X(avformat_open_input)

void* FindSymbol(const char* name, void* util, void* codec, void* format) {
  for (void* handle : {format, codec, util})
    if (void* symbol = dlsym(handle, name)) return symbol;
  return nullptr;
}

// FFmpeg's libraries are loaded when the first FFmpeg-read file is met, not
// linked: libavcodec brings about 120 libraries of codecs this program never
// uses, which would more than double every run's address space (a limit on
// it, RLIMIT_AS, would then stop conversions of WAV files too). The
// functions are taken by name from the sonames of the major versions the
// headers describe, so the structures read here are the ones they lay out.
struct Libraries {
  bool loaded = false;
  std::string error;
#define TOLVANE_AV_FUNCTION(name) decltype(&::name) name = nullptr;
  TOLVANE_AV_FUNCTIONS(TOLVANE_AV_FUNCTION)
#undef TOLVANE_AV_FUNCTION
};

std::string Soname(const char* base, int major) {
  return std::string("lib") + base + ".so." + std::to_string(major);
}

const Libraries& Lib() {
  static const Libraries libraries = [] {
    Libraries l;
    void* util = dlopen(Soname("avutil", LIBAVUTIL_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL);
    void* codec = util ? dlopen(Soname("avcodec", LIBAVCODEC_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* format = codec ? dlopen(Soname("avformat", LIBAVFORMAT_VERSION_MAJOR).c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!format) {
      const char* why = dlerror();
      l.error = why ? why : "FFmpeg";
      return l;
    }
    bool all = true;
#define TOLVANE_AV_FUNCTION(name)                                            \
  l.name = reinterpret_cast<decltype(&::name)>(FindSymbol(#name, util, codec, format)); \
  all = all && l.name != nullptr;
    TOLVANE_AV_FUNCTIONS(TOLVANE_AV_FUNCTION)
#undef TOLVANE_AV_FUNCTION
    l.loaded = all;
    if (!all) l.error = "FFmpeg: a function is missing";
    return l;
  }();
  return libraries;
}

// The last error FFmpeg logged on this thread, for the reason text.
thread_local std::string lastLoggedError;

void LogCallback(void* /*avcl*/, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';  // a reason is one line
  if (!text.empty()) lastLoggedError = text;
}

void InstallLogCallback() {
  static std::once_flag once;
  std::call_once(once, [] { Lib().av_log_set_callback(LogCallback); });
}

std::string ErrorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  Lib().av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// FFmpeg's message for a failure: its last log line where it logged one,
// with the error code's text.
std::string Reason(int code) {
  std::string text = ErrorText(code);
  if (!lastLoggedError.empty() && lastLoggedError != text) text = lastLoggedError + ": " + text;
  return text;
}

// The path is filled in by the two public functions.
using reader::About;
using reader::Fail;
using reader::Stopped;
using reader::Damaged;
using reader::Unreadable;

// Ok for a regular file (opened and closed again by the one check every
// reader makes); the reason otherwise. FFmpeg then opens it by its path.
Status RegularFile(const std::string& path) {
  int fd = -1;
  if (int error = OpenRegularSource(path, fd); error != 0)
    return Failure(StatusCode::kSourceRefused, {}, OpenRefusalReason(error));
  close(fd);
  return {};
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { Lib().avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { Lib().avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { Lib().av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { Lib().av_frame_free(&f); }
};

struct Stream {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  int index = -1;
  int channels = 0;
  uint32_t rate = 0;
  bool isFloat = false;
  int bits = 0;         // list width: 16/24/32 integer, 32/64 float
  bool lossy = false;
  SourceKind kind = SourceKind::kOther;
  uint64_t frames = 0;
  bool lengthExact = false;  // frames from a duration counted in samples
};

// Width in bits of one decoded sample of the format, 0 for formats not read.
int FormatWidth(AVSampleFormat f) {
  switch (Lib().av_get_packed_sample_fmt(f)) {
    case AV_SAMPLE_FMT_U8: return 8;
    case AV_SAMPLE_FMT_S16: return 16;
    case AV_SAMPLE_FMT_S32: return 32;
    case AV_SAMPLE_FMT_FLT: return 32;
    case AV_SAMPLE_FMT_DBL: return 64;
    default: return 0;
  }
}

bool IsFloatFormat(AVSampleFormat f) {
  const AVSampleFormat p = Lib().av_get_packed_sample_fmt(f);
  return p == AV_SAMPLE_FMT_FLT || p == AV_SAMPLE_FMT_DBL;
}

// Opens the container and a decoder for its best audio stream; `decoder`
// is the codec chosen.
Status OpenDecoder(const std::string& path, Stream& s, const AVCodec*& decoder) {
  AVFormatContext* raw = nullptr;
  if (int rc = Lib().avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0)
    return Unreadable(Reason(rc));
  s.format.reset(raw);
  if (int rc = Lib().avformat_find_stream_info(raw, nullptr); rc < 0) return Unreadable(Reason(rc));
  s.index = Lib().av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (s.index < 0 || !decoder) {
    if (s.index == AVERROR_DECODER_NOT_FOUND)
      return Fail(StatusCode::kSourceRefused, text::kReasonEncoding,
                  Lib().avcodec_get_name(raw->streams[0]->codecpar->codec_id));
    return Fail(StatusCode::kSourceRefused, text::kReasonNoAudioStream);
  }
  AVStream* st = raw->streams[s.index];
  s.codec.reset(Lib().avcodec_alloc_context3(decoder));
  if (!s.codec) return Unreadable(ErrorText(AVERROR(ENOMEM)));
  if (int rc = Lib().avcodec_parameters_to_context(s.codec.get(), st->codecpar); rc < 0)
    return Unreadable(Reason(rc));
  s.codec->thread_count = 1;
  s.codec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
  s.codec->pkt_timebase = st->time_base;
  if (int rc = Lib().avcodec_open2(s.codec.get(), decoder, nullptr); rc < 0) return Unreadable(Reason(rc));
  return {};
}

SourceKind KindOfDemuxer(const AVFormatContext* format) {
  const std::string demuxer = format->iformat && format->iformat->name ? format->iformat->name : "";
  return demuxer.find("mp4") != std::string::npos ? SourceKind::kMp4
         : demuxer == "wv"                         ? SourceKind::kWavPack
         : demuxer == "ape"                        ? SourceKind::kApe
         : demuxer == "tta"                        ? SourceKind::kTta
         : demuxer == "asf"                        ? SourceKind::kAsf
                                                   : SourceKind::kOther;
}

// Bits of the source as the program counts them: the float width, 8, or
// the raw bits (when the decoder widens them) rounded up to 16, 24 or 32;
// 0 for a format not read.
int SourceBits(const Stream& s, const AVStream* st) {
  const AVSampleFormat f = s.codec->sample_fmt;
  const int width = FormatWidth(f);
  const int raw_bits = st->codecpar->bits_per_raw_sample > 0 ? st->codecpar->bits_per_raw_sample
                                                            : s.codec->bits_per_raw_sample;
  if (s.isFloat) return width;
  if (width == 8 || (raw_bits > 0 && raw_bits <= 8)) return 8;
  if (width > 0) {
    const int b = raw_bits > 0 && raw_bits < width ? raw_bits : width;
    return b <= 16 ? 16 : b <= 24 ? 24 : 32;
  }
  return 0;
}

// The length: the stream's duration, else the container's, never a guess
// from the bit rate.
void SetLength(Stream& s, const AVStream* st) {
  const AVFormatContext* raw = s.format.get();
  int64_t duration = AV_NOPTS_VALUE;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && s.rate > 0)
    duration = Lib().av_rescale_q(st->duration, st->time_base, AVRational{1, int(s.rate)});
  else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0 && s.rate > 0)
    duration = Lib().av_rescale_q(raw->duration, AV_TIME_BASE_Q, AVRational{1, int(s.rate)});
  if (raw->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) duration = AV_NOPTS_VALUE;
  if (duration != AV_NOPTS_VALUE) s.frames = uint64_t(duration);
  s.lengthExact = st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
                  duration != AV_NOPTS_VALUE && st->time_base.num == 1 &&
                  st->time_base.den == int(s.rate);
}

// Refuses what the converter does not take: channels, rate, 8 bits, or a
// sample format it cannot read.
Status CheckAdmitted(const Stream& s, const AVCodec* decoder) {
  if (s.channels < 1 || s.channels > 2)
    return Fail(StatusCode::kSourceRefused, text::kReasonSoundChannels, s.channels);
  if (!IsAdmittedSampleRate(s.rate))
    return Fail(StatusCode::kSourceRefused, text::kReasonRate, s.rate);
  if (s.bits == 8) return Fail(StatusCode::kSourceRefused, text::kReasonEightBit);
  if (s.bits == 0) {
    const char* name = Lib().av_get_sample_fmt_name(s.codec->sample_fmt);
    return Fail(StatusCode::kSourceRefused, text::kReasonEncoding,
                name ? name : Lib().avcodec_get_name(decoder->id));
  }
  return {};
}

Status Open(const std::string& path, Stream& s) {
  // A FIFO or a device is refused before any open (opening a FIFO blocks
  // until a writer comes).
  if (Status regular = RegularFile(path); !regular.ok()) return regular;
  if (!Lib().loaded) return Unreadable(Lib().error);
  InstallLogCallback();
  lastLoggedError.clear();
  const AVCodec* decoder = nullptr;
  if (Status opened = OpenDecoder(path, s, decoder); !opened.ok()) return opened;
  const AVStream* st = s.format->streams[s.index];

  s.kind = KindOfDemuxer(s.format.get());
  const AVCodecDescriptor* d = Lib().avcodec_descriptor_get(decoder->id);
  s.lossy = !d || !(d->props & AV_CODEC_PROP_LOSSLESS);
  s.channels = s.codec->ch_layout.nb_channels;
  s.rate = s.codec->sample_rate > 0 ? uint32_t(s.codec->sample_rate) : 0;
  // Some decoders only name their output format once they have decoded
  // (WavPack); the stream's parameters name it after the first packets.
  if (s.codec->sample_fmt == AV_SAMPLE_FMT_NONE)
    s.codec->sample_fmt = AVSampleFormat(st->codecpar->format);
  // Still none: not one packet of the stream could be decoded.
  if (s.codec->sample_fmt == AV_SAMPLE_FMT_NONE)
    return Damaged(lastLoggedError.empty() ? "unspecified sample format" : lastLoggedError);
  s.isFloat = IsFloatFormat(s.codec->sample_fmt);
  s.bits = SourceBits(s, st);
  SetLength(s, st);
  return CheckAdmitted(s, decoder);
}

// Sample i of channel c of a decoded frame, in the WAV reader's scale.
double SampleAt(const AVFrame* frame, AVSampleFormat f, int channels, int c, int i) {
  const bool planar = Lib().av_sample_fmt_is_planar(f);
  const uint8_t* base = planar ? frame->extended_data[c] : frame->extended_data[0];
  const int at = planar ? i : i * channels + c;
  switch (Lib().av_get_packed_sample_fmt(f)) {
    case AV_SAMPLE_FMT_S16:
      return double(reinterpret_cast<const int16_t*>(base)[at]) * (1.0 / 32768.0);
    case AV_SAMPLE_FMT_S32:
      return double(reinterpret_cast<const int32_t*>(base)[at]) * (1.0 / 2147483648.0);
    case AV_SAMPLE_FMT_FLT:
      return double(reinterpret_cast<const float*>(base)[at]);
    case AV_SAMPLE_FMT_DBL:
      return reinterpret_cast<const double*>(base)[at];
    default:
      return 0.0;  // refused by Open
  }
}


// Decodes the stream from where it stands. Delivers at most limit frames to
// sink (none when sink is null) and counts in decoded every frame the
// decoder gave, those past limit included.
// Hands the first frames of a decoded frame, at most limit - decoded of
// them, to the sink in blocks; Stopped when the sink asks to stop.
Status DeliverFrame(const Stream& s, const AVFrame* frame, uint64_t limit, uint64_t decoded,
                    const FrameBlockSink& sink, std::vector<double>& left, std::vector<double>& right) {
  const AVSampleFormat f = AVSampleFormat(frame->format);
  const int n = frame->nb_samples;
  for (int i = 0; i < n && decoded + uint64_t(i) < limit;) {
    const int count = int(
        std::min<uint64_t>({kBlockFrames, uint64_t(n - i), limit - decoded - uint64_t(i)}));
    for (int k = 0; k < count; ++k) {
      left[std::size_t(k)] = SampleAt(frame, f, s.channels, 0, i + k);
      right[std::size_t(k)] = s.channels == 1 ? left[std::size_t(k)]
                                              : SampleAt(frame, f, s.channels, 1, i + k);
    }
    if (!sink(left.data(), right.data(), std::size_t(count))) return Stopped();
    i += count;
  }
  return {};
}

// Takes every frame the decoder has ready; a failure stops the decode.
// decoded counts every frame; the first limit of them go to sink.
Status DrainFrames(Stream& s, AVFrame* frame, uint64_t limit, const FrameBlockSink* sink,
                   std::vector<double>& left, std::vector<double>& right, uint64_t& decoded) {
  for (;;) {
    const int rc = Lib().avcodec_receive_frame(s.codec.get(), frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return Damaged(Reason(rc));
    if (frame->sample_rate != int(s.rate) || frame->ch_layout.nb_channels != s.channels ||
        frame->format != s.codec->sample_fmt)
      return Fail(StatusCode::kSourceUnreadable, text::kReasonStreamFormatChanged);
    if (sink) {
      if (Status st = DeliverFrame(s, frame, limit, decoded, *sink, left, right); !st.ok()) return st;
    }
    decoded += uint64_t(frame->nb_samples);
    Lib().av_frame_unref(frame);
  }
}

Status Run(Stream& s, uint64_t limit, const FrameBlockSink* sink,
                    const std::function<bool()>& mayContinue, uint64_t& decoded) {
  std::unique_ptr<AVPacket, PacketFree> packet(Lib().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(Lib().av_frame_alloc());
  if (!packet || !frame) return Unreadable(ErrorText(AVERROR(ENOMEM)));
  std::vector<double> left(sink ? kBlockFrames : 0), right(sink ? kBlockFrames : 0);
  decoded = 0;
  for (bool flushed = false; !flushed;) {
    if (!mayContinue()) return Stopped();
    lastLoggedError.clear();
    const int rc = Lib().av_read_frame(s.format.get(), packet.get());
    if (rc == AVERROR_EOF) {
      Lib().avcodec_send_packet(s.codec.get(), nullptr);
      flushed = true;
    } else if (rc < 0) {
      return Damaged(Reason(rc));
    } else {
      if (packet->stream_index != s.index) {
        Lib().av_packet_unref(packet.get());
        continue;
      }
      const int sent = Lib().avcodec_send_packet(s.codec.get(), packet.get());
      Lib().av_packet_unref(packet.get());
      if (sent < 0 && sent != AVERROR(EAGAIN)) return Damaged(Reason(sent));
    }
    if (Status st = DrainFrames(s, frame.get(), limit, sink, left, right, decoded); !st.ok())
      return st;
  }
  return {};
}

// Opens the file and finds its length: the stream's duration where it is
// counted in samples, else the frames a decode of the whole stream gives
// (ASF states its length in milliseconds).
Status OpenWithLength(const std::string& path, Stream& s) {
  if (Status st = Open(path, s); !st.ok()) return st;
  if (s.lengthExact) return {};
  uint64_t counted = 0;
  if (Status st = Run(s, 0, nullptr, [] { return true; }, counted); !st.ok()) return st;
  s = Stream();
  if (Status st = Open(path, s); !st.ok()) return st;
  s.frames = counted;
  return {};
}

}  // namespace

bool IsFfmpegFileName(const std::string& path) {
  return HasExtensionOf(path, SourceReader::kFfmpeg);
}

Status ProbeFfmpegFile(const std::string& path, SourceInfo& info) {
  info = SourceInfo();
  info.path = path;
  const std::size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  info.name = fileName.substr(0, fileName.rfind('.'));
  if (!IsFfmpegFileName(path))
    return About(path, Fail(StatusCode::kSourceRefused, text::kReasonUnsupportedKind));
  Stream s;
  if (Status st = OpenWithLength(path, s); !st.ok()) {
    if (!st.silent()) st.code = StatusCode::kSourceRefused;  // a probe refuses
    return About(path, st);
  }
  info.kind = s.kind;
  info.sampleRate = s.rate;
  info.channels = uint32_t(s.channels);
  info.format = s.isFloat ? (s.bits == 64 ? SampleFormat::kFloat64 : SampleFormat::kFloat32)
                : s.bits == 16 ? SampleFormat::kInt16
                : s.bits == 24 ? SampleFormat::kInt24
                               : SampleFormat::kInt32;
  info.frames = s.frames;
  info.presentDataBytes = s.frames * uint64_t(s.channels) * uint64_t(s.bits / 8);
  info.claimedDataBytes = info.presentDataBytes;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) info.fileBytes = uint64_t(st.st_size);
  info.lossy = s.lossy;
  return {};
}

Status DecodeFfmpegFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                                 const FrameBlockSink& sink,
                                 const std::function<bool()>& mayContinue) {
  Stream s;
  if (Status st = OpenWithLength(path, s); !st.ok()) return About(path, st);
  if (s.rate != sampleRate || s.frames != frames)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonChanged));
  uint64_t decoded = 0;
  if (Status st = Run(s, frames, &sink, mayContinue, decoded); !st.ok()) return About(path, st);
  if (decoded < frames)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonShort, frames, decoded));
  // A lossless decoder that gives more than its container states is out of
  // step with it; lossy coders pad their last packet.
  if (decoded > frames && !s.lossy)
    return About(path,
                 Fail(StatusCode::kSourceUnreadable, text::kReasonDecoderExtra, frames, decoded));
  return {};
}

}  // namespace tolvane

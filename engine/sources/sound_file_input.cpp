// Probe and decode of the sources other than WAV.
//
// The extensions are those of the kinds a music library holds that this
// Debian libsndfile 1.2 reads: FLAC; AIFF and AIFC (.aif .aiff .aifc); W64;
// CAF (which may hold ALAC); RF64 (WAV beyond 4 GiB); Ogg Vorbis and Opus
// (.ogg .oga .opus); MP3. Its other formats (AU, VOC, PAF, MAT, SD2, ...) are
// studio or speech formats nobody keeps music in. WAV is left to the
// engine's own reader and its exact-case ".wav"/".WAV" rule, so ".Wav" stays
// refused by both. The kind is then taken from the content, not the name.
//
// Exactness: integers are read with sf_readf_int, which left-justifies every
// integer encoding into 32 bits, and divided by 2^31; that equals value /
// 2^(bits-1) exactly, the WAV reader's scale. Floats are read as doubles,
// which is exact for 32- and 64-bit float data. Normalisation only touches
// float and double reads of integer data, and the scale and clipping
// options only float-to-integer reads; neither path is used, and all four
// are still set explicitly so that no library default can scale a sample.
//
// MP3: libsndfile takes an MP3's frame count from mpg123's estimate (file
// size over bitrate when the file has no Xing/Info header) and stops every
// read at that count. On a VBR file without that header it decodes a part of
// the stream and reports success (measured: 254324 of 442368 frames). So MP3
// and the other MPEG layers are read with libmpg123 itself, the decoder
// libsndfile uses: mpg123_scan walks the frame headers without decoding and
// gives the exact count, gapless (encoder delay and padding removed from the
// LAME header when there is one), 32-bit float output as libsndfile gives.
#include "engine/sources/sound_file_input.h"

#include "engine/common/texts.h"
#include "engine/sources/reader_status.h"
#include "engine/sources/source_checks.h"
#include "engine/sources/source_extensions.h"

#include <mpg123.h>
#include <sys/stat.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvane {
namespace {

constexpr std::size_t kBlockFrames = 8192;
constexpr double kIntScale = 1.0 / 2147483648.0;  // 2^-31, exact


std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string ExtensionOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return {};
  return LowerAscii(path.substr(dot));
}

// The path is filled in by the two public functions.
using reader::About;
using reader::Fail;
using reader::Stopped;
using reader::Damaged;
using reader::Unreadable;

Status Short(uint64_t got, uint64_t expected, const std::string& detail) {
  if (detail.empty()) return Fail(StatusCode::kSourceUnreadable, text::kReasonShort, expected, got);
  return Fail(StatusCode::kSourceUnreadable, text::kReasonShortWithDetail, expected, got, detail);
}

// What a stream holds, as both backends report it.
struct Shape {
  int channels = 0;
  uint32_t rate = 0;
  bool isFloat = false;
  int bits = 0;  // 16/24/32 for integers, 32/64 for floats; 8 is refused
  std::string encodingName;  // for the refusal of an unknown encoding
  uint64_t frames = 0;
  bool lengthKnown = false;
  bool lossy = false;  // Vorbis, Opus, MPEG audio
  // 32-bit float data the decoder takes for 32-bit integers (a W64 with
  // the extensible float header): read as integers, their bits are the
  // floats.
  bool floatReadAsInt = false;
  // The frames the header declares when it declares more than the file
  // holds (uncompressed data only), else 0.
  uint64_t claimedFrames = 0;
  SourceKind kind = SourceKind::kOther;
};

// The container, from libsndfile's reading of the content. AIFF and AIFC
// share one major format; the name tells them apart.
SourceKind KindOf(int major, const std::string& extension) {
  switch (major) {
    case SF_FORMAT_FLAC: return SourceKind::kFlac;
    case SF_FORMAT_AIFF: return extension == ".aifc" ? SourceKind::kAifc : SourceKind::kAiff;
    case SF_FORMAT_W64: return SourceKind::kW64;
    case SF_FORMAT_CAF: return SourceKind::kCaf;
    case SF_FORMAT_RF64: return SourceKind::kRf64;
    case SF_FORMAT_OGG: return SourceKind::kOgg;
    default: return SourceKind::kOther;
  }
}

Status CheckShape(const Shape& s) {
  if (s.channels < 1 || s.channels > 2)
    return Fail(StatusCode::kSourceRefused, text::kReasonSoundChannels, s.channels);
  if (!IsAdmittedSampleRate(s.rate)) return Fail(StatusCode::kSourceRefused, text::kReasonRate, s.rate);
  if (s.bits == 8) return Fail(StatusCode::kSourceRefused, text::kReasonEightBit);
  if (s.bits == 0) return Fail(StatusCode::kSourceRefused, text::kReasonEncoding, s.encodingName);
  if (!s.lengthKnown) return Fail(StatusCode::kSourceRefused, text::kReasonUnknownLength);
  return {};
}

// Width of an encoding as the list shows it. Lossless integer codings are
// listed at the smallest admitted width that holds their values (20-bit
// ALAC as 24bitInt, 12-bit DWVW as 16bitInt); the telephone and ADPCM
// codecs decode to 16-bit values. Lossy music codecs decode as float.
void ClassifySubtype(int subtype, Shape& s) {
  s.isFloat = false;
  s.bits = 0;
  switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_DPCM_8:
      s.bits = 8;
      break;
    case SF_FORMAT_PCM_16: case SF_FORMAT_ALAC_16: case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16: case SF_FORMAT_DPCM_16: case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: case SF_FORMAT_IMA_ADPCM: case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610: case SF_FORMAT_VOX_ADPCM: case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24: case SF_FORMAT_G723_40: case SF_FORMAT_NMS_ADPCM_16:
    case SF_FORMAT_NMS_ADPCM_24: case SF_FORMAT_NMS_ADPCM_32:
      s.bits = 16;
      break;
    case SF_FORMAT_PCM_24: case SF_FORMAT_ALAC_20: case SF_FORMAT_ALAC_24:
    case SF_FORMAT_DWVW_24:
      s.bits = 24;
      break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_ALAC_32:
      s.bits = 32;
      break;
    case SF_FORMAT_VORBIS: case SF_FORMAT_OPUS: case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II: case SF_FORMAT_MPEG_LAYER_III:
      s.lossy = true;
      [[fallthrough]];
    case SF_FORMAT_FLOAT:
      s.isFloat = true;
      s.bits = 32;
      break;
    case SF_FORMAT_DOUBLE:
      s.isFloat = true;
      s.bits = 64;
      break;
    default: {
      SF_FORMAT_INFO info{};
      info.format = subtype;
      s.encodingName =
          sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 &&
                  info.name
              ? info.name
              : "0x" + std::to_string(subtype);
    }
  }
}

// ---- libsndfile ----

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

// libsndfile's log of the file: header notes, then the decoder's errors.
std::string SndfileLog(SNDFILE* f) {
  std::vector<char> buffer(16384, '\0');
  sf_command(f, SFC_GET_LOG_INFO, buffer.data(), int(buffer.size()));
  buffer.back() = '\0';
  return buffer.data();
}

// The first "ERROR" line logged from offset from on, without its prefix.
std::string FirstLoggedError(const std::string& log, std::size_t from) {
  for (std::size_t pos = from; pos < log.size();) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.rfind("ERROR", 0) == 0) {
      std::size_t colon = line.find(": ");
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
    pos = end + 1;
  }
  return {};
}

uint64_t LoadLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Whether a W64 file's format chunk says IEEE float (tag 3, or the
// extensible tag with a float sub-format). W64: a 40-byte header ("riff"
// GUID, 64-bit size, "wave" GUID), then chunks of a 16-byte GUID, a 64-bit
// size that counts the 24 header bytes, and the body, each starting on a
// multiple of 8.
bool W64SaysFloat(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const uint64_t fileSize = uint64_t(st.st_size);
  unsigned char head[40];
  if (pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
      std::memcmp(head, "riff", 4) != 0 || std::memcmp(head + 24, "wave", 4) != 0)
    return false;
  for (uint64_t pos = 40; pos + 24 <= fileSize;) {
    unsigned char chunk[24];
    if (pread(fd, chunk, sizeof chunk, off_t(pos)) != ssize_t(sizeof chunk)) return false;
    const uint64_t size = LoadLE(chunk + 16, 8);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[40] = {};
      const ssize_t got = pread(fd, fmt, sizeof fmt, off_t(pos + 24));
      if (got < 16) return false;
      const uint64_t tag = LoadLE(fmt, 2);
      if (tag == 3) return true;
      return tag == 0xFFFE && got >= 26 && LoadLE(fmt + 24, 2) == 3;
    }
    if (size < 24) return false;
    pos = (pos + size + 7) & ~uint64_t(7);
  }
  return false;
}

// The frame count a header declares, from libsndfile's log of it: the
// "Frames" line of an AIFF/AIFC COMM chunk or an RF64 ds64 chunk, or a W64
// data chunk's size (its 24 header bytes included). 0 when not found.
uint64_t DeclaredFrames(const std::string& log, int container, uint64_t frameBytes) {
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::size_t colon = line.find(':', start);
    if (colon == std::string::npos) continue;
    std::string key = line.substr(start, colon - start);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    const char* digits = line.c_str() + colon + 1;
    char* after = nullptr;
    const unsigned long long value = std::strtoull(digits, &after, 10);
    if (after == digits) continue;
    if (container == SF_FORMAT_W64 && key == "data" && start == 0)
      return value >= 24 && frameBytes > 0 ? (value - 24) / frameBytes : 0;
    if (container != SF_FORMAT_W64 && key == "Frames") return value;
  }
  return 0;
}

bool IsUncompressed(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24: case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE:
      return true;
    default:
      return false;
  }
}

// Opens f through libsndfile from the file's descriptor (which f then owns)
// and describes it. isMpeg is set (and the file left to libmpg123) when the
// content is an MPEG audio stream.
Status OpenSndfile(int fd, const std::string& path, Sndfile& f, Shape& s, bool& isMpeg) {
  SF_INFO info{};
  f.reset(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!f) return Unreadable(sf_strerror(nullptr));
  isMpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  if (isMpeg) {
    f.reset();
    return {};
  }
  s.channels = info.channels;
  s.rate = info.samplerate > 0 ? uint32_t(info.samplerate) : 0;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  ClassifySubtype(subtype, s);
  if (container == SF_FORMAT_W64 && subtype == SF_FORMAT_PCM_32 && W64SaysFloat(fd)) {
    s.isFloat = true;
    s.floatReadAsInt = true;
  }
  s.lengthKnown = info.frames >= 0 && info.frames != SF_COUNT_MAX;
  s.frames = s.lengthKnown ? uint64_t(info.frames) : 0;
  s.kind = KindOf(container, ExtensionOf(path));
  if (s.lengthKnown && IsUncompressed(subtype) && s.channels > 0) {
    const uint64_t declared =
        DeclaredFrames(SndfileLog(f.get()), container, uint64_t(s.channels) * (s.bits / 8));
    if (declared > s.frames) s.claimedFrames = declared;
  }
  // A coded stream (FLAC) whose header claims more frames than it holds
  // would ask for the disk of the claim and fail only at its end: its
  // last claimed frame must be there.
  if (s.lengthKnown && s.frames > 0 && container == SF_FORMAT_FLAC) {
    std::vector<int> one(std::size_t(std::max(s.channels, 1)));
    if (sf_seek(f.get(), sf_count_t(s.frames - 1), SEEK_SET) < 0 ||
        sf_readf_int(f.get(), one.data(), 1) != 1)
      return Fail(StatusCode::kSourceRefused, text::kReasonHeaderLengthMissing, s.frames);
    sf_seek(f.get(), 0, SEEK_SET);
  }
  return {};
}

void SetExactScaling(SNDFILE* f) {
  sf_command(f, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(f, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_FALSE);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
}

// Splits interleaved frames into the two channel arrays.
template <typename T, typename Convert>
void Deinterleave(const T* in, std::size_t frames, int channels, double* left,
                  double* right, Convert convert) {
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) left[i] = right[i] = convert(in[i]);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = convert(in[2 * i]);
    right[i] = convert(in[2 * i + 1]);
  }
}

Status DecodeSndfile(SNDFILE* f, const Shape& s,
                              const FrameBlockSink& sink,
                              const std::function<bool()>& mayContinue) {
  SetExactScaling(f);
  const std::size_t headerLogEnd = SndfileLog(f).size();
  const bool readFloats = s.isFloat && !s.floatReadAsInt;
  std::vector<int> ints(readFloats ? 0 : kBlockFrames * std::size_t(s.channels));
  std::vector<double> floats(readFloats ? kBlockFrames * std::size_t(s.channels) : 0);
  std::vector<double> left(kBlockFrames), right(kBlockFrames);

  uint64_t done = 0;
  while (done < s.frames) {
    if (!mayContinue()) return Stopped();
    const sf_count_t want = sf_count_t(std::min<uint64_t>(kBlockFrames, s.frames - done));
    const sf_count_t got = readFloats ? sf_readf_double(f, floats.data(), want)
                                      : sf_readf_int(f, ints.data(), want);
    if (sf_error(f) != SF_ERR_NO_ERROR) return Damaged(sf_strerror(f));
    // The FLAC decoder drops a damaged frame and only logs it, so a short
    // count is the sign; the log says why.
    if (got <= 0) return Short(done, s.frames, FirstLoggedError(SndfileLog(f), headerLogEnd));
    const std::size_t n = std::size_t(got);
    if (readFloats)
      Deinterleave(floats.data(), n, s.channels, left.data(), right.data(),
                   [](double v) { return v; });
    else if (s.floatReadAsInt)
      Deinterleave(ints.data(), n, s.channels, left.data(), right.data(),
                   [](int v) { return double(std::bit_cast<float>(v)); });
    else
      Deinterleave(ints.data(), n, s.channels, left.data(), right.data(),
                   [](int v) { return double(v) * kIntScale; });
    if (!sink(left.data(), right.data(), n)) return Stopped();
    done += n;
  }
  // A frame whose checksum fails is dropped by this libFLAC but silenced by
  // others; either way the file is damaged. (A lost sync alone is no proof:
  // an ID3v1 tag appended to a FLAC logs one after the last frame.)
  const std::string log = SndfileLog(f);
  if (log.find("FRAME_CRC_MISMATCH", headerLogEnd) != std::string::npos)
    return Damaged(FirstLoggedError(log, headerLogEnd));
  return {};
}

// ---- libmpg123 ----

struct MpgCloser {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};
using Mpg = std::unique_ptr<mpg123_handle, MpgCloser>;

Status OpenMpg(int fd, Mpg& h, Shape& s) {
  int err = MPG123_OK;
  h.reset(mpg123_new(nullptr, &err));
  if (!h) return Unreadable(mpg123_plain_strerror(err));
  mpg123_param(h.get(), MPG123_ADD_FLAGS,
               MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
  // Float output at the stream's own rate and channel count, never resampled.
  mpg123_param(h.get(), MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; i < rateCount; ++i)
    mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

  if (mpg123_open_fd(h.get(), fd) != MPG123_OK)
    return Unreadable(mpg123_strerror(h.get()));
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(h.get(), &rate, &channels, &encoding) != MPG123_OK)
    return Unreadable(mpg123_strerror(h.get()));
  if (encoding != MPG123_ENC_FLOAT_32)
    return Fail(StatusCode::kSourceRefused, text::kReasonMpgNoFloat);
  s.channels = channels;
  s.rate = rate > 0 ? uint32_t(rate) : 0;
  s.isFloat = true;
  s.bits = 32;
  s.lossy = true;
  // Walks every frame header (no decoding) for the exact length.
  if (mpg123_scan(h.get()) != MPG123_OK) return Unreadable(mpg123_strerror(h.get()));
  const off_t length = mpg123_length(h.get());
  s.lengthKnown = length >= 0;
  s.frames = s.lengthKnown ? uint64_t(length) : 0;
  s.kind = SourceKind::kMp3;
  return {};
}

Status DecodeMpg(mpg123_handle* h, const Shape& s,
                          const FrameBlockSink& sink,
                          const std::function<bool()>& mayContinue) {
  const std::size_t frameBytes = sizeof(float) * std::size_t(s.channels);
  std::vector<float> samples(kBlockFrames * std::size_t(s.channels));
  std::vector<double> left(kBlockFrames), right(kBlockFrames);
  uint64_t done = 0;
  bool ended = false;
  while (done < s.frames) {
    if (!mayContinue()) return Stopped();
    const std::size_t want = std::size_t(std::min<uint64_t>(kBlockFrames, s.frames - done));
    unsigned char* buffer = reinterpret_cast<unsigned char*>(samples.data());
    std::size_t filled = 0;
    while (filled < want * frameBytes && !ended) {
      std::size_t got = 0;
      int rc = mpg123_read(h, buffer + filled, want * frameBytes - filled, &got);
      filled += got;
      if (rc == MPG123_DONE) {
        ended = true;
      } else if (rc == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0, encoding = 0;
        mpg123_getformat(h, &rate, &channels, &encoding);
        if (uint32_t(rate) != s.rate || channels != s.channels ||
            encoding != MPG123_ENC_FLOAT_32)
          return Fail(StatusCode::kSourceUnreadable, text::kReasonMpgFormatChanged);
      } else if (rc != MPG123_OK) {
        return Damaged(mpg123_strerror(h));
      }
    }
    const std::size_t n = filled / frameBytes;
    if (n == 0) return Short(done, s.frames, {});
    Deinterleave(samples.data(), n, s.channels, left.data(), right.data(),
                 [](float v) { return double(v); });
    if (!sink(left.data(), right.data(), n)) return Stopped();
    done += n;
  }
  return {};
}

// Opens path with whichever backend reads it and describes the stream.
struct Source {
  Sndfile sndfile;
  Mpg mpg;
  Shape shape;
  int mpgFd = -1;  // libmpg123 reads the descriptor but leaves it open
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    mpg.reset();
    if (mpgFd >= 0) close(mpgFd);
  }
};

// Only a regular file is opened (source_checks.h): a FIFO would block the
// open for ever.
Status OpenSource(const std::string& path, Source& src) {
  int fd = -1;
  if (const int error = OpenRegularSource(path, fd); error != 0)
    return Failure(StatusCode::kSourceRefused, {}, OpenRefusalReason(error));
  // libsndfile owns the descriptor it is given, also when the open fails;
  // the second try reads its own.
  const int mpgFd = dup(fd);
  if (mpgFd < 0) {
    const int error = errno;
    close(fd);
    return Failure(StatusCode::kSourceRefused, {}, ErrnoReason(error));
  }
  src.mpgFd = mpgFd;
  bool isMpeg = false;
  Status st = OpenSndfile(fd, path, src.sndfile, src.shape, isMpeg);
  // libsndfile recognises an MPEG stream only from its first bytes; mpg123
  // also skips leading junk, so a named MP3 gets the second try.
  if (!st.ok() && st.Because(text::kReasonLibraryUnreadable) && ExtensionOf(path) == ".mp3")
    isMpeg = true;
  if (isMpeg) {
    src.sndfile.reset();
    src.shape = Shape();
    if (lseek(mpgFd, 0, SEEK_SET) != 0)
      return Failure(StatusCode::kSourceRefused, {}, ErrnoReason(errno));
    st = OpenMpg(mpgFd, src.mpg, src.shape);
  }
  if (!st.ok()) return st;
  return CheckShape(src.shape);
}

}  // namespace

bool IsSoundFileName(const std::string& path) {
  const std::string ext = ExtensionOf(path);
  return std::any_of(std::begin(kSourceExtensions), std::end(kSourceExtensions),
                     [&](const SourceExtension& e) {
                       return e.reader == SourceReader::kSoundFile && ext == std::string(".") + e.name;
                     });
}

Status ProbeSoundFile(const std::string& path, SourceInfo& info) {
  info = SourceInfo();
  info.path = path;
  std::size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  info.name = fileName.substr(0, fileName.rfind('.'));
  if (!IsSoundFileName(path))
    return About(path, Fail(StatusCode::kSourceRefused, text::kReasonUnsupportedKind));

  Source src;
  Status st = OpenSource(path, src);
  if (!st.ok()) return About(path, st);
  const Shape& s = src.shape;
  info.kind = s.kind;
  info.sampleRate = s.rate;
  info.channels = uint32_t(s.channels);
  switch (s.bits) {
    case 16: info.format = SampleFormat::kInt16; break;
    case 24: info.format = SampleFormat::kInt24; break;
    case 32: info.format = s.isFloat ? SampleFormat::kFloat32 : SampleFormat::kInt32; break;
    default: info.format = SampleFormat::kFloat64; break;
  }
  info.frames = s.frames;
  info.presentDataBytes = s.frames * uint64_t(s.channels) * uint64_t(s.bits / 8);
  // A header that declares more than the file holds: its claim.
  info.claimedDataBytes =
      s.claimedFrames > 0 ? s.claimedFrames * uint64_t(s.channels) * uint64_t(s.bits / 8)
                          : info.presentDataBytes;
  struct stat st_;
  if (::stat(path.c_str(), &st_) == 0) info.fileBytes = uint64_t(st_.st_size);
  info.lossy = s.lossy;
  return {};
}

Status DecodeSoundFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                       const FrameBlockSink& sink, const std::function<bool()>& mayContinue) {
  Source src;
  Status st = OpenSource(path, src);
  // It was listed, so what no longer opens has become unreadable.
  if (!st.ok()) st.code = StatusCode::kSourceUnreadable;
  if (!st.ok()) return About(path, st);
  if (src.shape.rate != sampleRate || src.shape.frames != frames)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonChanged));
  if (src.mpg) return About(path, DecodeMpg(src.mpg.get(), src.shape, sink, mayContinue));
  return About(path, DecodeSndfile(src.sndfile.get(), src.shape, sink, mayContinue));
}

}  // namespace tolvane

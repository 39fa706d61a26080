// DSF and DSDIFF parsing and the decimation of their 1-bit streams.
//
// DSF: "DSD " chunk (file size, metadata offset), "fmt " chunk (channels,
// rate, 1 or 8 bits per sample: LSB or MSB first, samples per channel, block
// size), "data" chunk of blocks of one channel after the other. DSDIFF:
// "FRM8" form of type "DSD " holding "PROP"/"SND " (with "FS  ", "CHNL",
// "CMPR"), then the "DSD " chunk of bytes interleaved by channel, MSB first,
// and optional "DIIN" and "ID3 " chunks; every chunk padded to even size.
//
// Decimation: output sample m is sum_j g[j] x[mD + c - j] over the filter
// g (the taps, zeros added around them so that the window of each output
// starts on a byte and the centre tap c falls on the output's own instant):
// no delay, the PCM lines up with the DSD. The window is taken a byte at a
// time through a table per byte position of the 256 sums of its eight taps
// (+-2 g[j] per bit), so an output costs one addition per byte of the
// filter, added in the same order every time. Bits before the start and
// after the end count as 0, not as +-1.
#include "engine/sources/dsd_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/common/texts.h"
#include "engine/sources/reader_status.h"
#include "engine/sources/source_checks.h"
#include "engine/sources/source_extensions.h"

namespace tolvane {
namespace {

constexpr std::size_t kBlockFrames = 8192;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;


// The path is filled in by the two public functions.
using reader::About;
using reader::Fail;
using reader::Stopped;


Status BadHeader(const std::string& detail) {
  return Fail(StatusCode::kSourceRefused, text::kReasonDsdHeader, detail);
}

// A file whose audio data ends before its header says, in bytes.
Status CutShort(uint64_t declared, uint64_t present) {
  return Fail(StatusCode::kSourceRefused, text::kReasonDsdCut, declared, present);
}

// A four-byte id for a message: bytes outside printable ASCII as '?'.
std::string ChunkId(const uint8_t* id) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i)
    if (id[i] >= 0x20 && id[i] < 0x7f) text[std::size_t(i)] = char(id[i]);
  return text;
}

uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool ReadAt(std::FILE* f, uint64_t at, void* into, std::size_t n) {
  return fseeko(f, off_t(at), SEEK_SET) == 0 && std::fread(into, 1, n, f) == n;
}

uint64_t FileSize(std::FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(f);
  return end < 0 ? 0 : uint64_t(end);
}

// Where the 1-bit data of a file lies and how it is laid out.
struct Layout {
  bool dsf = false;
  int channels = 0;
  uint32_t rate = 0;          // 1-bit rate
  uint64_t bitsPerChannel = 0;
  uint64_t dataOffset = 0;
  uint64_t dataBytes = 0;     // DSDIFF: bytes of the DSD chunk
  bool lsbFirst = false;      // DSF with 1 bit per sample
  uint32_t blockSize = 0;     // DSF: bytes per channel block
  uint64_t id3Offset = 0, id3Size = 0;
  uint64_t diinOffset = 0, diinSize = 0;
};

bool IsDsdRate(uint32_t rate) {
  for (uint32_t base : {2822400u, 3072000u})
    for (uint32_t k : {1u, 2u, 4u, 8u})
      if (rate == base * k) return true;
  return false;
}

Status ParseDsf(std::FILE* f, uint64_t size, Layout& l) {
  uint8_t h[28 + 52 + 12];
  if (!ReadAt(f, 0, h, sizeof h)) return BadHeader("DSF");
  if (std::memcmp(h + 28, "fmt ", 4) != 0 || Le(h + 32, 8) != 52 ||
      std::memcmp(h + 80, "data", 4) != 0)
    return BadHeader("DSF fmt/data");
  const uint8_t* fmt = h + 28;
  if (Le(fmt + 12, 4) != 1 || Le(fmt + 16, 4) != 0) return BadHeader("DSF format");
  l.dsf = true;
  l.channels = int(Le(fmt + 24, 4));
  l.rate = uint32_t(Le(fmt + 28, 4));
  const uint32_t bits = uint32_t(Le(fmt + 32, 4));
  if (bits != 1 && bits != 8) return BadHeader("DSF bits " + std::to_string(bits));
  l.lsbFirst = bits == 1;
  l.bitsPerChannel = Le(fmt + 36, 8);
  l.blockSize = uint32_t(Le(fmt + 44, 4));
  const uint64_t dataChunk = Le(h + 84, 8);
  l.dataOffset = 92;
  if (l.blockSize == 0 || l.blockSize > (1u << 20) || dataChunk < 12) return BadHeader("DSF data");
  l.dataBytes = dataChunk - 12;
  // More samples than the file has bits: cut, or a wrong count (and sums
  // below must not overflow).
  if (l.bitsPerChannel > 8 * size) return CutShort((l.bitsPerChannel + 7) / 8, size);
  if (l.channels >= 1 && l.channels <= 2) {
    // The samples' bytes, without the last block's padding, must be there.
    const uint64_t perChannel = (l.bitsPerChannel + 7) / 8;
    const uint64_t fullBlocks = perChannel / l.blockSize;
    const uint64_t needed = fullBlocks * l.blockSize * uint64_t(l.channels) +
                            (perChannel % l.blockSize == 0
                                 ? 0
                                 : (uint64_t(l.channels) - 1) * l.blockSize + perChannel % l.blockSize);
    const uint64_t present = size > 92 ? std::min(l.dataBytes, size - 92) : 0;
    if (needed > present) return CutShort(needed, present);
  }
  const uint64_t meta = Le(h + 20, 8);
  if (meta != 0 && meta + 10 <= size) {
    l.id3Offset = meta;
    l.id3Size = size - meta;
  }
  return {};
}

Status ParseDsdiff(std::FILE* f, uint64_t size, Layout& l) {
  uint8_t h[16];
  if (!ReadAt(f, 0, h, 16) || std::memcmp(h + 12, "DSD ", 4) != 0) return BadHeader("FRM8");
  const uint64_t formEnd = std::min<uint64_t>(size, 12 + Be(h + 4, 8));
  bool sawData = false;
  for (uint64_t at = 16; at + 12 <= formEnd;) {
    uint8_t c[12];
    if (!ReadAt(f, at, c, 12)) return BadHeader("chunk");
    const uint64_t body = at + 12, n = Be(c + 4, 8);
    // A chunk that runs past the end: the file was cut (a DSD chunk) or
    // its header is damaged.
    if (n > formEnd - body) {
      if (std::memcmp(c, "DSD ", 4) == 0 || std::memcmp(c, "DST ", 4) == 0)
        return CutShort(n, formEnd - body);
      return BadHeader(ChunkId(c));
    }
    if (std::memcmp(c, "PROP", 4) == 0) {
      uint8_t t[4];
      if (n < 4 || !ReadAt(f, body, t, 4) || std::memcmp(t, "SND ", 4) != 0)
        return BadHeader("PROP");
      for (uint64_t p = body + 4; p + 12 <= body + n;) {
        uint8_t s[12 + 4];
        if (!ReadAt(f, p, s, 12)) return BadHeader("PROP");
        const uint64_t m = Be(s + 4, 8);
        if (m > body + n - (p + 12)) return BadHeader("PROP");
        if (std::memcmp(s, "FS  ", 4) == 0 && m >= 4 && ReadAt(f, p + 12, s + 12, 4))
          l.rate = uint32_t(Be(s + 12, 4));
        else if (std::memcmp(s, "CHNL", 4) == 0 && m >= 2 && ReadAt(f, p + 12, s + 12, 2))
          l.channels = int(Be(s + 12, 2));
        else if (std::memcmp(s, "CMPR", 4) == 0 && m >= 4 && ReadAt(f, p + 12, s + 12, 4)) {
          if (std::memcmp(s + 12, "DST ", 4) == 0)
            return Fail(StatusCode::kSourceRefused, text::kReasonDst);
          if (std::memcmp(s + 12, "DSD ", 4) != 0)
            return Fail(StatusCode::kSourceRefused, text::kReasonEncoding, ChunkId(s + 12));
        }
        p += 12 + m + (m & 1);
      }
    } else if (std::memcmp(c, "DSD ", 4) == 0) {
      l.dataOffset = body;
      l.dataBytes = n;
      sawData = true;
    } else if (std::memcmp(c, "DST ", 4) == 0) {
      return Fail(StatusCode::kSourceRefused, text::kReasonDst);
    } else if (std::memcmp(c, "ID3 ", 4) == 0) {
      l.id3Offset = body;
      l.id3Size = n;
    } else if (std::memcmp(c, "DIIN", 4) == 0) {
      l.diinOffset = body;
      l.diinSize = n;
    }
    at = body + n + (n & 1);
  }
  if (!sawData) return BadHeader("DSD chunk");
  if (l.channels >= 1) l.bitsPerChannel = l.dataBytes / uint64_t(l.channels) * 8;
  return {};
}

Status OpenLayout(const std::string& path, File& f, Layout& l) {
  // A FIFO or a device is refused before any open (opening a FIFO blocks
  // until a writer comes).
  int fd = -1;
  if (int error = OpenRegularSource(path, fd); error != 0)
    return Failure(StatusCode::kSourceRefused, {}, OpenRefusalReason(error));
  f.reset(fdopen(fd, "rb"));
  if (!f) {
    const int error = errno;
    close(fd);
    return Failure(StatusCode::kSourceRefused, {}, OpenRefusalReason(error));
  }
  const uint64_t size = FileSize(f.get());
  uint8_t magic[4];
  if (!ReadAt(f.get(), 0, magic, 4)) return Fail(StatusCode::kSourceRefused, text::kReasonNotDsd);
  Status st;
  if (std::memcmp(magic, "DSD ", 4) == 0)
    st = ParseDsf(f.get(), size, l);
  else if (std::memcmp(magic, "FRM8", 4) == 0)
    st = ParseDsdiff(f.get(), size, l);
  else
    return Fail(StatusCode::kSourceRefused, text::kReasonNotDsd);
  if (!st.ok()) return st;
  if (l.channels < 1 || l.channels > 2)
    return Fail(StatusCode::kSourceRefused, text::kReasonSoundChannels, l.channels);
  if (!IsDsdRate(l.rate))
    return Fail(StatusCode::kSourceRefused, text::kReasonDsdRate, l.rate);
  return {};
}

uint32_t Factor(uint32_t rate) { return rate / (rate % 2822400 == 0 ? 2822400u : 3072000u) * 8; }
uint32_t PcmRate(uint32_t rate) { return rate % 2822400 == 0 ? 352800u : 384000u; }

uint8_t Reversed(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// One channel's decimator. Bytes are kept as 16-bit codes: 0-255 a byte of
// the stream, kNone a byte outside it (every table gives 0 for it).
class Decimator {
 public:
  static constexpr uint16_t kNone = 256;

  Decimator(const std::vector<double>& h, uint32_t factor) : factorBytes_(factor / 8) {
    const std::size_t n = h.size();
    const std::size_t centre = (n - 1) / 2;
    // Zeros in front so the centre falls on the last bit of a byte, and
    // behind to a whole number of bytes.
    const std::size_t front = (7 - centre % 8) % 8;
    const std::size_t total = (front + n + 7) / 8 * 8;
    std::vector<double> g(total, 0.0);
    for (std::size_t j = 0; j < n; ++j) g[front + j] = h[j];
    bytes_ = total / 8;
    const std::size_t c = front + centre;  // c % 8 == 7
    // Output m's window starts at bit mD + c - total + 1 = 8 (m D/8 - lead_).
    lead_ = (total - 1 - c) / 8;
    tables_.assign(bytes_ * 257, 0.0);
    for (std::size_t i = 0; i < bytes_; ++i)
      for (unsigned v = 0; v < 256; ++v) {
        double sum = 0.0;
        for (unsigned t = 0; t < 8; ++t) {
          const double tap = g[total - 1 - 8 * i - t];
          sum += ((v >> (7 - t)) & 1) ? 2.0 * tap : -2.0 * tap;
        }
        tables_[i * 257 + v] = sum;
      }
    // The stream starts lead_ bytes into the first window.
    window_.assign(lead_, kNone);
  }

  // Appends stream bytes (MSB first).
  void Push(const uint8_t* b, std::size_t n) { window_.insert(window_.end(), b, b + n); }
  // Appends bytes outside the stream, for the last outputs.
  void PushNone(std::size_t n) { window_.insert(window_.end(), n, kNone); }
  std::size_t Lookahead() const { return bytes_ - lead_; }

  // Computes every output whose window is complete, up to max of them.
  std::size_t Produce(double* out, std::size_t max) {
    std::size_t made = 0;
    while (made < max && start_ + bytes_ <= window_.size()) {
      const uint16_t* w = window_.data() + start_;
      double y = 0.0;
      for (std::size_t i = 0; i < bytes_; ++i) y += tables_[i * 257 + w[i]];
      out[made++] = y;
      start_ += factorBytes_;
    }
    // Drops what no later window needs.
    if (start_ > (1u << 16)) {
      window_.erase(window_.begin(), window_.begin() + long(start_));
      start_ = 0;
    }
    return made;
  }

 private:
  std::size_t factorBytes_;
  std::size_t bytes_ = 0;
  std::size_t lead_ = 0;
  std::vector<double> tables_;
  std::vector<uint16_t> window_;
  std::size_t start_ = 0;
};

// One pass over a file's sound data: a block of each channel at a time
// (a DSF block, or 4096 frames of a DSDIFF's interleaved bytes) goes into
// the channel's decimator, and the frames it gives go to the sink at once.
class DsdDecodeRun {
 public:
  DsdDecodeRun(const Layout& l, uint64_t frames, const std::vector<double>& taps,
               const FrameBlockSink& sink)
      : l_(l),
        frames_(frames),
        sink_(sink),
        dec_(std::size_t(l.channels), Decimator(taps, Factor(l.rate))),
        bytesPerChannel_((l.bitsPerChannel + 7) / 8),
        chunk_(l.dsf ? l.blockSize : 4096),
        raw_(chunk_ * std::size_t(l.channels)),
        one_(chunk_),
        out_(std::size_t(l.channels), std::vector<double>(kBlockFrames)) {}

  bool AllFed() const { return fed_ >= bytesPerChannel_; }
  uint64_t Done() const { return done_; }

  // Reads the next block of every channel and delivers what it completes.
  Status FeedNext(std::FILE* f) {
    const std::size_t n = std::size_t(std::min<uint64_t>(chunk_, bytesPerChannel_ - fed_));
    const std::size_t readBytes = l_.dsf ? chunk_ * std::size_t(l_.channels) : n * std::size_t(l_.channels);
    const std::size_t got = std::fread(raw_.data(), 1, readBytes, f);
    if (got != readBytes) {
      // DSF's last block is padded to the block size; a file cut there
      // still holds the samples. Anything else is cut short.
      const bool lastDsfBlock = l_.dsf && fed_ + n == bytesPerChannel_ &&
                                got >= (std::size_t(l_.channels) - 1) * chunk_ + n;
      if (!lastDsfBlock) return Fail(StatusCode::kSourceUnreadable, text::kReasonShort, frames_, done_);
    }
    for (int c = 0; c < l_.channels; ++c) {
      if (l_.dsf) {
        const uint8_t* b = raw_.data() + std::size_t(c) * chunk_;
        for (std::size_t i = 0; i < n; ++i) one_[i] = l_.lsbFirst ? Reversed(b[i]) : b[i];
      } else {
        for (std::size_t i = 0; i < n; ++i) one_[i] = raw_[i * std::size_t(l_.channels) + std::size_t(c)];
      }
      dec_[std::size_t(c)].Push(one_.data(), n);
    }
    fed_ += n;
    return Deliver(false);
  }

  // Flushes the decimators' lookahead and delivers the last frames.
  Status Finish() {
    for (auto& d : dec_) d.PushNone(d.Lookahead() + 1);
    return Deliver(true);
  }

 private:
  // Hands the sink every whole block the decimators can give now; at the
  // end, a decimator with nothing left before all frames came is a short file.
  Status Deliver(bool last) {
    for (;;) {
      const std::size_t want = std::size_t(std::min<uint64_t>(kBlockFrames, frames_ - done_));
      if (want == 0) return {};
      // The two channels' windows hold the same number of bytes, so both
      // give the same count; each is summed on its own (same bytes as one
      // after the other).
      std::size_t made = 0;
      if (l_.channels == 2) {
#pragma omp parallel sections num_threads(2)
        {
#pragma omp section
          made = dec_[0].Produce(out_[0].data(), want);
#pragma omp section
          dec_[1].Produce(out_[1].data(), want);
        }
      } else {
        made = dec_[0].Produce(out_[0].data(), want);
      }
      if (made == 0) {
        if (last) return Fail(StatusCode::kSourceUnreadable, text::kReasonShort, frames_, done_);
        return {};
      }
      const double* r = l_.channels == 2 ? out_[1].data() : out_[0].data();
      if (!sink_(out_[0].data(), r, made)) return Stopped();
      done_ += made;
    }
  }

  const Layout& l_;
  const uint64_t frames_;
  const FrameBlockSink& sink_;
  std::vector<Decimator> dec_;
  const uint64_t bytesPerChannel_;
  const std::size_t chunk_;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> one_;
  std::vector<std::vector<double>> out_;
  uint64_t fed_ = 0, done_ = 0;
};

}  // namespace

bool IsDsdFileName(const std::string& path) {
  return HasExtensionOf(path, SourceReader::kDsd);
}

std::string DsdDecimatorFileName(uint32_t dsdMultiple) {
  return "DsdDecimator_DSD" + std::to_string(dsdMultiple) + ".dat";
}

Status ProbeDsdFile(const std::string& path, SourceInfo& info) {
  info = SourceInfo();
  info.path = path;
  const std::size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  info.name = fileName.substr(0, fileName.rfind('.'));
  if (!IsDsdFileName(path))
    return About(path, Fail(StatusCode::kSourceRefused, text::kReasonUnsupportedKind));
  File f;
  Layout l;
  if (Status st = OpenLayout(path, f, l); !st.ok()) return About(path, st);
  const uint64_t frames = l.bitsPerChannel / Factor(l.rate);
  info.kind = l.dsf ? SourceKind::kDsf : SourceKind::kDsdiff;
  info.sampleRate = PcmRate(l.rate);
  info.channels = uint32_t(l.channels);
  info.format = SampleFormat::kFloat64;
  info.frames = frames;
  info.presentDataBytes = frames * uint64_t(l.channels) * 8u;
  info.claimedDataBytes = info.presentDataBytes;
  info.fileBytes = FileSize(f.get());
  info.dsdRate = l.rate;
  return {};
}

Status DecodeDsdFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                              const std::vector<double>& taps, const FrameBlockSink& sink,
                              const std::function<bool()>& mayContinue) {
  File f;
  Layout l;
  if (Status st = OpenLayout(path, f, l); !st.ok()) return About(path, st);
  const uint32_t factor = Factor(l.rate);
  if (PcmRate(l.rate) != sampleRate || l.bitsPerChannel / factor != frames)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonChanged));
  if (taps.empty() || taps.size() % 2 == 0)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonDecimatorUnreadable, "taps"));

  DsdDecodeRun run(l, frames, taps, sink);
  if (fseeko(f.get(), off_t(l.dataOffset), SEEK_SET) != 0)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonLibraryUnreadable,
                            std::strerror(errno)));
  while (!run.AllFed()) {
    if (!mayContinue()) return Stopped();
    if (Status st = run.FeedNext(f.get()); !st.ok()) return About(path, st);
  }
  if (Status st = run.Finish(); !st.ok()) return About(path, st);
  if (run.Done() != frames)
    return About(path, Fail(StatusCode::kSourceUnreadable, text::kReasonShort, frames, run.Done()));
  return OkStatus();
}

DsdTagData ReadDsdTagData(const std::string& path) {
  DsdTagData t;
  File f;
  Layout l;
  if (!IsDsdFileName(path) || !OpenLayout(path, f, l).ok()) return t;
  if (l.id3Size > 0 && l.id3Size < (64u << 20)) {
    t.id3.resize(std::size_t(l.id3Size));
    if (!ReadAt(f.get(), l.id3Offset, t.id3.data(), t.id3.size())) t.id3.clear();
  }
  // DIIN: "DITI" (title) and "DIAR" (artist), each a 4-byte count and text.
  for (uint64_t p = l.diinOffset; l.diinSize > 0 && p + 12 <= l.diinOffset + l.diinSize;) {
    uint8_t c[16];
    if (!ReadAt(f.get(), p, c, 12)) break;
    const uint64_t m = Be(c + 4, 8);
    if (m > l.diinOffset + l.diinSize - (p + 12)) break;
    const bool title = std::memcmp(c, "DITI", 4) == 0, artist = std::memcmp(c, "DIAR", 4) == 0;
    if ((title || artist) && m >= 4 && m < 65536 && ReadAt(f.get(), p + 12, c + 12, 4)) {
      const uint64_t count = std::min<uint64_t>(Be(c + 12, 4), m - 4);
      std::string text(std::size_t(count), '\0');
      if (count == 0 || ReadAt(f.get(), p + 16, text.data(), text.size()))
        (title ? t.title : t.artist) = text;
    }
    p += 12 + m + (m & 1);
  }
  return t;
}

}  // namespace tolvane

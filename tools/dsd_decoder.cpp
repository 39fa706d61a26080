/*
 * Turns a packed one-bit stream into samples at a lower rate through a chain of decimating FIR
 * filters, tracking the longest run of equal bits on the way. The constructor splits the ratio
 * into a table-driven stage on bytes, when it is a multiple of 8, and stages on doubles. Push
 * sends bytes down the chain by way of Emit, each stage keeping the samples its next output needs;
 * Finish, called once after the last Push, flushes the stages in order. Indices are absolute and
 * may be negative, so output m lies at stream sample m x ratio without filter delay.
 */
#include "tools/dsd_decoder.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "tools/fir_design.h"

namespace tolvane::analysis {
namespace {

// Division truncates towards zero, but indices before the start must round down: FloorDiv(-5, 4)
// is -((5 + 3) / 4) = -2, where -5 / 4 gives -1. b must be positive.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Half length and cutoff of a stage from rateIn to rateIn / factor.
struct StageDesign {
  int c;
  double cutoff;  // cycles per input sample
};
StageDesign Design(double rateIn, unsigned factor) {
  const double rateOut = rateIn / factor;
  // Content from here up would fold into the passband; what lies below it folds only above the
  // passband, which allows a wide transition and fewer taps. The cutoff midway comes to 0.5 /
  // factor.
  const double stop = rateOut - kDecoderPassHz;
  return {KaiserHalfLength(kDecoderAttenuationDb, (stop - kDecoderPassHz) / rateIn),
          0.5 * (stop + kDecoderPassHz) / rateIn};
}

}  // namespace

// A decimating FIR on doubles. Input sample i (from firstIn on) arrives in
// order; output m = sum_k h[k] in[m D + k], k = -c..c, zero outside the input.
struct DsdDecoder::Stage {
  unsigned D;
  int c;
  std::vector<double> half;  // h[0], h[1], ..., h[c] (symmetric)
  std::vector<double> buf;
  int64_t bufStart = 0, inEnd = 0, next = 0;

  Stage(unsigned factor, int halfLength, double cutoff, int64_t firstIn) : D(factor), c(halfLength) {
    const std::vector<double> h = KaiserLowPass(c, cutoff, KaiserBeta(kDecoderAttenuationDb));
    half.assign(h.begin() + c, h.end());
    // Starts at the first output whose span reaches the input, with zeros before firstIn. For c =
    // 10, D = 2 and firstIn = -3, next is -6, bufStart is -22 and 19 zeros go in.
    next = CeilDiv(firstIn - c, D);
    bufStart = next * int64_t(D) - c;
    assert(bufStart <= firstIn);
    buf.assign(size_t(firstIn - bufStart), 0.0);
    inEnd = firstIn;
  }
  int64_t NextIndex() const { return next; }

  void Run(int64_t avail, std::vector<double>& out) {
    while (next * int64_t(D) + c < avail) {
      // p is the span's centre; by symmetry the two samples k away share one multiplication. Two
      // sums take odd and even k, and the loop after them picks up the last k when c is odd.
      const double* p = buf.data() + (next * int64_t(D) - bufStart);
      double s0 = half[0] * p[0], s1 = 0.0;
      int k = 1;
      for (; k + 1 <= c; k += 2) {
        s0 += half[k] * (p[-k] + p[k]);
        s1 += half[k + 1] * (p[-k - 1] + p[k + 1]);
      }
      for (; k <= c; ++k) s0 += half[k] * (p[-k] + p[k]);
      out.push_back(s0 + s1);
      ++next;
    }
    // Samples before the next span are finished with. Erasing shifts the rest, so it waits for
    // more than 65536 of them, and bufStart moves along to keep indices valid.
    const int64_t drop = std::min<int64_t>(next * int64_t(D) - c - bufStart, int64_t(buf.size()));
    if (drop > (int64_t(1) << 16)) {
      buf.erase(buf.begin(), buf.begin() + drop);
      bufStart += drop;
    }
  }
  void Push(const double* x, size_t n, std::vector<double>& out) {
    buf.insert(buf.end(), x, x + n);
    inEnd += int64_t(n);
    Run(inEnd, out);
  }
  void Finish(std::vector<double>& out) {
    // The last output is the last whose span still touches a real sample, and zeros complete that
    // span. No Push may follow, as the zeros occupy the places of later samples.
    const int64_t last = FloorDiv(inEnd - 1 + c, D);
    if (last < next) return;
    const int64_t need = last * int64_t(D) + c + 1;
    buf.resize(size_t(need - bufStart), 0.0);
    Run(need, out);
  }
};

// The first stage, on packed bits: D and c are multiples of 8, so every
// output's span starts on a byte and covers nb bytes.
class DsdDecoder::BitStage {
 public:
  BitStage(unsigned factor, int halfLength, double cutoff, uint64_t totalBits)
      : D_(factor), c_(halfLength), totalBits_(totalBits) {
    assert(D_ % 8 == 0 && c_ % 8 == 0);
    const std::vector<double> h = KaiserLowPass(c_, cutoff, KaiserBeta(kDecoderAttenuationDb));
    // Whole bytes hold the 2c + 1 taps and 7 zeros: c = 8 gives 17 taps, 3 bytes and 24 entries.
    nb_ = 2 * c_ / 8 + 1;
    hpad_.assign(size_t(8 * nb_), 0.0);
    std::copy(h.begin(), h.end(), hpad_.begin());
    // Holds, for each byte position and value, the eight taps summed with the signs of the bits,
    // so an output costs nb_ lookups instead of 2c + 1 multiplications.
    table_.resize(size_t(nb_) * 256);
    for (int b = 0; b < nb_; ++b) {
      for (int v = 0; v < 256; ++v) {
        double s = 0.0;
        for (int j = 0; j < 8; ++j) s += ((v >> (7 - j)) & 1) ? hpad_[size_t(8 * b + j)] : -hpad_[size_t(8 * b + j)];
        table_[size_t(b) * 256 + size_t(v)] = s;
      }
    }
    totalBytes_ = int64_t(totalBits_ / 8 + (totalBits_ % 8 != 0));
    partialBits_ = int(totalBits_ % 8);
    next_ = CeilDiv(-c_, D_);
    // With 20 bits, c = 8 and D = 8, outputs run from -1 to 3. Without bits, last_ lies below
    // next_ and Run yields nothing.
    last_ = totalBits_ == 0 ? next_ - 1 : FloorDiv(int64_t(totalBits_) - 1 + c_, D_);
    bufStart_ = 0;
  }
  int64_t FirstIndex() const { return CeilDiv(-c_, D_); }
  int TapCount() const { return 2 * c_ + 1; }
  unsigned Factor() const { return D_; }

  void Push(const uint8_t* bytes, size_t n, std::vector<double>& out) {
    buf_.insert(buf_.end(), bytes, bytes + n);
    bytesIn_ += int64_t(n);
    Run(out);
  }
  void Finish(std::vector<double>& out) {
    bytesIn_ = std::max(bytesIn_, totalBytes_);  // whatever never came counts as absent
    buf_.resize(size_t(bytesIn_ - bufStart_), 0);
    Run(out);
  }

 private:
  void Run(std::vector<double>& out) {
    const int64_t fullEnd = partialBits_ ? totalBytes_ - 1 : totalBytes_;  // bytes with 8 samples
    while (next_ <= last_) {
      const int64_t fb = (next_ * int64_t(D_) - c_) / 8;  // exact: both multiples of 8
      const int64_t lb = fb + nb_ - 1;
      // Bytes past totalBytes_ are not waited for, or the tail outputs would never be made.
      if (std::min(lb + 1, totalBytes_) > bytesIn_) break;
      double s = 0.0;
      if (fb >= 0 && lb < fullEnd) {
        const uint8_t* p = buf_.data() + (fb - bufStart_);
        const double* t = table_.data();
        for (int b = 0; b < nb_; ++b, t += 256) s += t[p[b]];
      } else {
        for (int b = 0; b < nb_; ++b) {
          const int64_t i = fb + b;
          // A byte outside the stream adds nothing, unlike a zero byte, which stands for eight
          // samples of -1.
          if (i < 0 || i >= totalBytes_) continue;
          const uint8_t v = buf_[size_t(i - bufStart_)];
          if (i < fullEnd) {
            s += table_[size_t(b) * 256 + v];
          } else {
            // The table would count the unused low bits as samples, so the real ones are summed
            // singly.
            for (int j = 0; j < partialBits_; ++j)
              s += ((v >> (7 - j)) & 1) ? hpad_[size_t(8 * b + j)] : -hpad_[size_t(8 * b + j)];
          }
        }
      }
      out.push_back(s);
      ++next_;
    }
    const int64_t keepFrom = std::clamp<int64_t>((next_ * int64_t(D_) - c_) / 8, bufStart_, bytesIn_);
    if (keepFrom - bufStart_ > (int64_t(1) << 16)) {
      buf_.erase(buf_.begin(), buf_.begin() + (keepFrom - bufStart_));
      bufStart_ = keepFrom;
    }
  }

  unsigned D_;
  int c_;
  int nb_ = 0;
  uint64_t totalBits_;
  int64_t totalBytes_ = 0;
  int partialBits_ = 0;
  std::vector<double> hpad_, table_;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0, bytesIn_ = 0, next_ = 0, last_ = 0;
};

DsdDecoder::DsdDecoder(double rate, unsigned ratio, uint64_t totalBits) : totalBits_(totalBits) {
  // Rounded up: 100 bits at ratio 64 give outputs at samples 0 and 64.
  outputCount_ = ratio == 0 ? 0 : totalBits / ratio + (totalBits % ratio != 0);
  unsigned rem = std::max(1u, ratio);
  double r = rate;
  int64_t first = 0;
  if (rem % 8 == 0) {
    unsigned d1 = 8;
    // Picks the largest step that leaves at least a factor of 8 for later stages: ratio 256 gives
    // 32, then 2, 2, 2; ratio 64 falls back to 8.
    for (unsigned p : {64u, 32u, 16u}) {
      if (rem % p == 0 && p <= rem / 8) {
        d1 = p;
        break;
      }
    }
    StageDesign s = Design(r, d1);
    // BitStage needs a multiple of 8; rounding up keeps the filter at least as long as designed.
    s.c = (s.c + 7) / 8 * 8;
    bits_ = std::make_unique<BitStage>(d1, s.c, s.cutoff, totalBits);
    first = bits_->FirstIndex();
    rem /= d1;
    r /= d1;
  }
  while (rem > 1) {
    // Halves while it can and takes an odd remainder at once: 12 becomes 2, 2, 3.
    const unsigned d = (rem % 2 == 0 && rem > 2) ? 2 : rem;
    const StageDesign s = Design(r, d);
    // A half length of at least d keeps the first span from starting after the input, which Stage
    // asserts.
    stages_.push_back(std::make_unique<Stage>(d, std::max(s.c, int(d)), s.cutoff, first));
    first = stages_.back()->NextIndex();
    rem /= d;
    r /= d;
  }
  finalFirst_ = first;
  output_.reserve(size_t(outputCount_));
}

DsdDecoder::~DsdDecoder() = default;

void DsdDecoder::Emit(size_t stage, const double* x, size_t n) {
  if (stage == stages_.size()) {
    for (size_t i = 0; i < n; ++i) {
      const int64_t m = finalFirst_ + int64_t(i);
      // Run-in and tail outputs are dropped only here, because the stages before need them as
      // input.
      if (m >= 0 && uint64_t(m) < outputCount_) output_.push_back(x[i]);
    }
    finalFirst_ += int64_t(n);
    return;
  }
  std::vector<double> out;
  stages_[stage]->Push(x, n, out);
  if (!out.empty()) Emit(stage + 1, out.data(), out.size());
}

void DsdDecoder::Push(const uint8_t* bytes, size_t n) {
  // Runs of equal bits, over the samples that exist.
  for (size_t i = 0; i < n; ++i, ++bytesSeen_) {
    const uint64_t firstBit = bytesSeen_ * 8;
    if (firstBit >= totalBits_) break;
    const int bits = int(std::min<uint64_t>(8, totalBits_ - firstBit));
    const uint8_t v = bytes[i];
    // A uniform byte that continues the run is added whole: 0x01, 0xFF, 0x80 give 1 + 8 + 1 = 10.
    if (bits == 8 && (v == 0 || v == 0xFF) && lastBit_ == (v & 1)) {
      run_ += 8;
    } else {
      for (int j = 0; j < bits; ++j) {
        const int bit = (v >> (7 - j)) & 1;
        run_ = bit == lastBit_ ? run_ + 1 : 1;
        lastBit_ = bit;
        longestRun_ = std::max(longestRun_, run_);
      }
    }
    longestRun_ = std::max(longestRun_, run_);
  }
  if (bits_) {
    scratch_.clear();
    bits_->Push(bytes, n, scratch_);
    if (!scratch_.empty()) Emit(0, scratch_.data(), scratch_.size());
  } else {
    // No bit stage: the samples as +-1 into the first double stage.
    std::vector<double> pm1;
    pm1.reserve(n * 8);
    const uint64_t start = (bytesSeen_ - n) * 8;
    for (size_t i = 0; i < n; ++i) {
      for (int j = 0; j < 8; ++j) {
        if (start + i * 8 + j >= totalBits_) break;
        pm1.push_back(((bytes[i] >> (7 - j)) & 1) ? 1.0 : -1.0);
      }
    }
    Emit(0, pm1.data(), pm1.size());
  }
}

void DsdDecoder::Finish() {
  std::vector<double> out;
  if (bits_) {
    bits_->Finish(out);
    if (!out.empty()) Emit(0, out.data(), out.size());
  }
  // Each stage's tail must enter the next stage before that one is flushed, or its zeros would
  // come too early.
  for (size_t i = 0; i < stages_.size(); ++i) {
    out.clear();
    stages_[i]->Finish(out);
    if (!out.empty()) Emit(i + 1, out.data(), out.size());
  }
  // A stream that ended early (fewer bytes than totalBits said): zeros.
  output_.resize(size_t(outputCount_), 0.0);
}

std::string DsdDecoder::Describe() const {
  std::string s;
  auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
  if (bits_) add("bits /" + std::to_string(bits_->Factor()) + " (" + std::to_string(bits_->TapCount()) + " taps)");
  for (const auto& st : stages_) add("/" + std::to_string(st->D) + " (" + std::to_string(2 * st->c + 1) + " taps)");
  return s;
}

}  // namespace tolvane::analysis

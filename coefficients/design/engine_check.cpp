// Design helper: converts WAV files through the engine's own channel runs
// (the split, the FIR or IIR stages and the modulator, as a conversion runs
// them) and reports per channel what the modulator met. Not part of the
// build; engine_check.sh compiles it against a build folder's engine.
//
//   engine_check [-c FOLDER] [-n NSFILE] [-L LIMIT] [-t THREADS]
//                [-S SEGMENTS] -r MULT -p high|low WAV...
//
// -c: the coefficient folder (FIRFilter.dat, IIRFilter.dat and the
// noise-shaping file the rate reads); -n: a noise-shaping file read instead;
// -L: a limit replacing the file's (0: none); -t: threads per FFTW plan
// (default 2); -S: a file of "name first end"
// lines (source samples; hard_cases.py --concat writes one), each stretch
// reported on its own, the silence between neighbours split between them.
//
// The channel run hands every block to a sink exactly as its modulator gets
// it; a second modulator with the same design runs on those blocks and
// gives the bytes and counts per segment (restarts, samples limited,
// largest |g*x|); its totals must be the run's own report ("match"). The bit stream is
// compared with the modulator's (clipped) input in 10 ms Kaiser windows,
// hop 2.5 ms, after the first 50 ms (the start from silence): the in-band
// (20 Hz..20 kHz) power of the modulator's error y - clip(g*x) and its
// densities in 25-50 kHz and 50-100 kHz (the clip's own harmonics, which
// the modulator follows, are not counted), all in dB re. the +-1 stream. "clicks" counts windows whose in-band error lies more
// than 20 dB above the median window's.
//
// One line per channel (and segment):
//   FILE|NAME ch C restarts R limited K peak P dB match yes|NO err median M
//   worst W clicks N d25-50 median A worst B d50-100 median C worst D
#include <fftw3.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/high_precision_upsampler.h"
#include "engine/job/job_context.h"
#include "engine/dsp/low_precision_upsampler.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/sources/wav_input.h"

namespace {

using namespace tolvane;

// Threads per FFTW plan in the high-precision path (-t; the conversion
// takes half the processors).
int gFftThreads = 2;

class QuietContext : public JobContext {
 public:
  DsdRate rate = DsdRate::kDsd64;
  Precision precision = Precision::kHigh;
  std::string folder = ".";
  void SetUpperLine(const std::string&) override {}
  void SetStageText(const std::string&) override {}
  void SetProgressRange(int32_t) override {}
  void SetProgressPosition(int32_t) override {}
  bool MayContinue() override { return true; }
  bool Ask(const std::string&, const std::string&) override { return true; }
  void Tell(const std::string& text, const std::string&) override {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
};

double BesselI0(double x) {
  double sum = 1.0, term = 1.0, q = x * x / 4.0;
  for (int k = 1; k < 1000; ++k) {
    term *= q / (double(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double Db(double p) { return 10.0 * std::log10(std::max(p, 1e-300)); }

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The windowed figures of one channel, fed sample by sample.
class WindowMeter {
 public:
  explicit WindowMeter(double rate)
      : rate_(rate), n_(size_t(std::lround(rate * 0.01))), hop_(n_ / 4),
        skip_(size_t(std::lround(rate * 0.05))) {
    win_.resize(n_);
    const double beta = 38.0, i0 = BesselI0(beta);
    w2_ = 0;
    for (size_t i = 0; i < n_; ++i) {
      const double r = 2.0 * double(i) / double(n_ - 1) - 1.0;
      win_[i] = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0;
      w2_ += win_[i] * win_[i];
    }
    in_ = fftw_alloc_real(n_);
    out_ = fftw_alloc_complex(n_ / 2 + 1);
    plan_ = fftw_plan_dft_r2c_1d(int(n_), in_, out_, FFTW_ESTIMATE);
    err_.reserve(2 * n_);
  }
  ~WindowMeter() {
    fftw_destroy_plan(plan_);
    fftw_free(in_);
    fftw_free(out_);
  }

  void Add(const double* gx, const uint8_t* bits, size_t count, double limit) {
    for (size_t i = 0; i < count; ++i, ++seen_) {
      if (seen_ < skip_) continue;
      const double y = bits[i] ? 1.0 : -1.0;
      const double in = std::min(std::max(gx[i], -limit), limit);
      err_.push_back(y - in);
      if (err_.size() == n_) {
        Measure();
        err_.erase(err_.begin(), err_.begin() + hop_);
      }
    }
  }

  std::vector<double> inBand, d1, d2;

 private:
  // Mean-square power of the window's bins in [f1, f2], and its density.
  void Spectrum(const std::vector<double>& v) {
    for (size_t i = 0; i < n_; ++i) in_[i] = v[i] * win_[i];
    fftw_execute(plan_);
  }
  double Band(double f1, double f2, bool density) {
    const double df = rate_ / double(n_);
    const size_t k1 = size_t(std::ceil(f1 / df)), k2 = size_t(std::floor(f2 / df));
    double s = 0;
    for (size_t k = k1; k <= k2; ++k) s += out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
    s *= 2.0 / (double(n_) * w2_);  // one-sided mean-square power
    return density ? s / (double(k2 - k1 + 1) * df) : s;
  }
  void Measure() {
    Spectrum(err_);
    inBand.push_back(Db(Band(20.0, 20000.0, false)));
    d1.push_back(Db(Band(25000.0, 50000.0, true)));
    d2.push_back(Db(Band(50000.0, 100000.0, true)));
  }

  double rate_;
  size_t n_, hop_, skip_;
  size_t seen_ = 0;
  std::vector<double> win_;
  double w2_;
  double* in_;
  fftw_complex* out_;
  fftw_plan plan_;
  std::vector<double> err_;
};

// A stretch of the source measured on its own: [first, end) in source
// samples of the WAV file (the whole file when no segments are given).
struct Segment {
  std::string name;
  uint64_t first = 0, end = 0;
};

struct SegmentResult {
  uint64_t restarts = 0, limited = 0;
  double peak = 0;
  std::vector<double> inBand, d1, d2;
};

struct ChannelResult {
  bool ok = false;
  bool match = false;
  std::vector<SegmentResult> segments;
};

ChannelResult RunChannel(QuietContext& ctx, std::FILE* channelIn, uint32_t ratio,
                         const NoiseShapingCoeffs& shaping, const std::vector<Segment>& segments,
                         uint64_t sourceSamples) {
  ChannelResult r;
  std::fseek(channelIn, 0, SEEK_END);
  const uint64_t padding = uint64_t(std::ftell(channelIn)) / 8 - sourceSamples;
  std::rewind(channelIn);
  // DSD sample bounds of each segment, with the silence around it halved
  // between neighbours.
  std::vector<std::pair<uint64_t, uint64_t>> bounds;
  for (size_t k = 0; k < segments.size(); ++k) {
    const uint64_t lo = k == 0 ? 0 : (segments[k - 1].end + segments[k].first) / 2;
    const uint64_t hi = k + 1 == segments.size() ? sourceSamples
                                                 : (segments[k].end + segments[k + 1].first) / 2;
    bounds.push_back({(padding + lo) * ratio, (padding + hi) * ratio});
  }
  r.segments.resize(segments.size());
  std::unique_ptr<NoiseShaper> shadow;
  std::unique_ptr<WindowMeter> meter;
  std::vector<uint8_t> bits;
  std::vector<double> gx;
  std::FILE* oneBit = std::tmpfile();
  const double rate = 44100.0 * ratio;
  uint64_t at = 0;
  size_t seg = 0;
  uint64_t restartsBefore = 0, limitedBefore = 0;
  auto closeSegment = [&] {
    SegmentResult& s = r.segments[seg];
    s.restarts = shadow->restarts() - restartsBefore;
    s.limited = shadow->limitedSamples() - limitedBefore;
    restartsBefore = shadow->restarts();
    limitedBefore = shadow->limitedSamples();
    if (meter) {
      s.inBand = meter->inBand;
      s.d1 = meter->d1;
      s.d2 = meter->d2;
    }
    meter.reset();
    ++seg;
  };
  auto sink = [&](const double* block, std::size_t count, double gain) {
    if (!shadow) shadow = std::make_unique<NoiseShaper>(shaping, gain, std::max<size_t>(shaping.order + 1, 13));
    while (count > 0) {
      size_t n = count;
      bool inside = false;
      if (seg < bounds.size()) {
        if (at >= bounds[seg].second) {
          closeSegment();
          continue;
        }
        if (at < bounds[seg].first) {
          n = size_t(std::min<uint64_t>(n, bounds[seg].first - at));
        } else {
          inside = true;
          n = size_t(std::min<uint64_t>(n, bounds[seg].second - at));
        }
      }
      bits.resize(n);
      shadow->Modulate(block, bits.data(), n);
      if (inside) {
        if (!meter) meter = std::make_unique<WindowMeter>(rate);
        gx.resize(n);
        SegmentResult& s = r.segments[seg];
        for (size_t i = 0; i < n; ++i) {
          gx[i] = gain * block[i];
          s.peak = std::max(s.peak, std::fabs(gx[i]));
        }
        meter->Add(gx.data(), bits.data(), n, shaping.limit);
      }
      block += n;
      count -= n;
      at += n;
    }
  };
  ChannelReport report;
  std::atomic<bool> jobGoesOn{true};
  ChannelTask task;
  task.oneBitOut = oneBit;
  task.channelIn = channelIn;
  task.ratio = ratio;
  task.jobGoesOn = &jobGoesOn;
  task.outputSamples = sourceSamples * ratio;
  task.report = &report;
  bool ok;
  if (ctx.precision == Precision::kHigh) {
    FirTaps taps;
    if (!LoadFirTaps(CoefficientPathIn(ctx.folder, kFirFileName), taps).ok()) return r;
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    task.jobLock = &lock;
    ok = ConvertChannelHighPrecisionWith(ctx, task, taps, shaping, sink, gFftThreads).ok();
    omp_destroy_lock(&lock);
  } else {
    std::vector<IirSection> sections;
    if (!LoadIirSections(CoefficientPathIn(ctx.folder, kIirFileName), sections).ok()) return r;
    ok = ConvertChannelLowPrecisionWith(ctx, task, sections, shaping, sink).ok();
  }
  std::fclose(oneBit);
  if (!ok || !shadow) return r;
  while (seg < bounds.size()) closeSegment();
  r.ok = true;
  // The second modulator met what the run's own did.
  r.match = shadow->restarts() == report.restarts &&
            shadow->limitedSamples() == report.limitedSamples &&
            shadow->peakInput() == report.peakInput;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fftw_init_threads();
  QuietContext ctx;
  std::string nsFile;
  double limit = -1;
  int multiple = 64;
  int opt;
  std::string segmentFile;
  while ((opt = getopt(argc, argv, "c:n:L:r:p:S:t:")) != -1) {
    switch (opt) {
      case 't': gFftThreads = std::atoi(optarg); break;
      case 'S': segmentFile = optarg; break;
      case 'c': ctx.folder = optarg; break;
      case 'n': nsFile = optarg; break;
      case 'L': limit = std::atof(optarg); break;
      case 'r': multiple = std::atoi(optarg); break;
      case 'p': ctx.precision = std::strcmp(optarg, "low") == 0 ? Precision::kLow : Precision::kHigh; break;
      default: return 2;
    }
  }
  int rateIndex = 0;
  while ((16 << rateIndex) != multiple && rateIndex < 8) ++rateIndex;
  if (rateIndex == 8) return 2;
  ctx.rate = DsdRate(rateIndex);
  NoiseShapingCoeffs shaping;
  const std::string path = nsFile.empty() ? NoiseShapingPathFor(ctx.folder, ctx.rate) : nsFile;
  if (!LoadNoiseShapingCoeffs(path, shaping).ok()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  if (limit == 0) shaping.limit = INFINITY;
  else if (limit > 0) shaping.limit = limit;
  for (int i = optind; i < argc; ++i) {
    const std::string wav = argv[i];
    SourceInfo info;
    if (!ProbeWav(wav, info)) {
      std::fprintf(stderr, "%s: not an admitted WAV file\n", wav.c_str());
      return 1;
    }
    const uint32_t ratio = uint32_t(multiple) / (info.sampleRate / 44100u);
    const uint64_t sourceSamples = info.frames;
    std::vector<Segment> segments;
    if (!segmentFile.empty()) {
      std::FILE* f = std::fopen(segmentFile.c_str(), "r");
      if (!f) return 2;
      char name[256];
      unsigned long long first, end;
      while (std::fscanf(f, "%255s %llu %llu", name, &first, &end) == 3)
        segments.push_back({name, first, end});
      std::fclose(f);
    } else {
      segments.push_back({wav, 0, sourceSamples});
    }
    std::FILE* ch[2] = {std::tmpfile(), std::tmpfile()};
    if (!SplitChannels(ctx, wav, ch[0], ch[1], ratio, sourceSamples).ok()) return 1;
    for (int c = 0; c < 2; ++c) {
      ChannelResult r = RunChannel(ctx, ch[c], ratio, shaping, segments, sourceSamples);
      std::fclose(ch[c]);
      if (!r.ok) {
        std::printf("%s ch %d FAILED\n", wav.c_str(), c);
        continue;
      }
      for (size_t k = 0; k < segments.size(); ++k) {
        const SegmentResult& s = r.segments[k];
        const double med = Median(s.inBand);
        size_t clicks = 0;
        for (double e : s.inBand) clicks += e > med + 20.0;
        auto worst = [](const std::vector<double>& v) {
          return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
        };
        std::printf(
            "%s ch %d restarts %llu limited %llu peak %+.2f dB match %s err median %.1f worst %.1f "
            "clicks %zu d25-50 median %.1f worst %.1f d50-100 median %.1f worst %.1f\n",
            segments[k].name.c_str(), c, (unsigned long long)s.restarts,
            (unsigned long long)s.limited, 20 * std::log10(s.peak / 0.5), r.match ? "yes" : "NO", med,
            worst(s.inBand), clicks, Median(s.d1), worst(s.d1), Median(s.d2), worst(s.d2));
      }
      std::fflush(stdout);
    }
  }
  return 0;
}

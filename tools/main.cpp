// tolvane-analyze FILE [--freq F] [--plot FILE.png]
// tolvane-analyze FILE --source SOURCE [--limit L | --coefficients DIR [--precision P]]
// tolvane-analyze --help | --version
//
// FILE is a DSDIFF (.dff) or DSF (.dsf) file, told apart by its first bytes;
// inconsistent chunks are refused. The first form decodes each channel as +-1
// values and prints per channel the sample rate, the tone's level in dBFS of
// the source, the SNR (THD+N, 20 Hz to 20 kHz) and the noise density in four
// bands, measured as tools/analysis.h describes. --plot also draws the
// spectra into a PNG.
//
// --source decodes every channel to PCM at the source's rate (DsdDecoder)
// and measures it against the source (any file libsndfile reads; a mono
// source stands for every channel) over the whole file, as tools/alignment.h
// describes. Knowing the design's limit L (--limit, on the modulator's
// scale where 0 dBFS is 0.5, or read from the noise-shaping file the engine
// takes for the stream's rate in DIR, with DIR's interpolation files of the
// precision P the file was made with), it measures against the source as
// the modulator clips it (tools/clip_reference.h): a clean clip is then no
// error, and the limited events are counted apart. Its output is one
// "key: value" per line, in this order:
//
//   file: PATH
//   format: DSDIFF 1.5 | DSF 1
//   dsd_rate: HZ
//   channels: N
//   samples_per_channel: N
//   source: PATH
//   source_format: TEXT (libsndfile's names)
//   source_rate: HZ
//   source_channels: N
//   source_frames: N
//   ratio: N                       (dsd_rate / source_rate)
//   decoder: TEXT                  (its stages)
//   limit: L (FILE[, first step FIR] | given) | none (none given | FILE names none)
//   method: TEXT                   (band, fit, windows, guard)
// then per channel, the keys indented by two spaces:
//   channel: N                     (1-based)
//     id: SLFT                     (the file's channel id)
//     source_channel: N
//     delay_samples: X             (source samples, positive: output late)
//     delay_ms: X
//     polarity: normal | inverted
//     gain_db_re_0.5: X            (0.00 for a perfect file)
//     missing_start_ms: X
//     missing_end_ms: X
//     end_energy_kept_percent: X | n/a   (of the source's last 10 ms)
//     limited_events: N            (runs of clipped points; 0 without a limit)
//     limited_peak_db: X | n/a     (the largest |g x| clipped, re 0.5; n/a: none)
//     error_plain_db: X            (re the expected output, 20 Hz-20 kHz)
//     error_linear_removed_db: X
//     worst_window_db: X           (10 ms, re the expected output's mean power)
//     worst_window_at_s: X         (its start, from the file's start)
//     median_window_db: X
//     clicks: N                    (runs of adjacent windows > 20 dB above the median)
//     click_windows: N             (the windows in them)
//     windows_judged: N
//     longest_bit_run: N           (equal bits in a row in the stream)
//
// Exit status: 0 measured, 1 unreadable or unmeasurable file, 2 wrong usage.
#include <QtGui/QGuiApplication>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/descriptor_setup.h"
#include "tools/alignment.h"
#include "tools/analysis.h"
#include "tools/analyze_texts.h"
#include "tools/clip_reference.h"
#include "tools/dsd_decoder.h"
#include "tools/dsd_file.h"
#include "tools/source_audio.h"
#include "tools/spectrum_plot.h"

namespace {

using namespace tolvane::analysis;

namespace text = tolvane::analyze::text;
using tolvane::Language;

// Chosen from the locale once, at start-up.
Language gLanguage = Language::kJapanese;

void Usage(std::FILE* to) { std::fputs(Pick(text::kAnalyzeUsage, gLanguage), to); }

void Say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool ParsePositive(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value) && value > 0.0;
}

std::string BandLabel(const Band& b) {
  auto k = [](double hz) {
    char s[32];
    if (hz >= 1000.0) std::snprintf(s, sizeof s, "%gk", hz / 1000.0);
    else std::snprintf(s, sizeof s, "%g", hz);
    return std::string(s);
  };
  return k(b.lowHz) + "-" + k(b.highHz) + " Hz";
}

int Unmeasurable(const std::string& input, const tolvane::Text& why) {
  Say(Tr(gLanguage, text::kAnalyzeFailed, input, why.In(gLanguage)));
  return 1;
}

// Decodes one channel of the file to PCM at the source's rate.
bool DecodeToPcm(ByteSource& file, const DsdFileInfo& info, unsigned channel, unsigned ratio,
                 std::vector<double>& pcm, uint64_t& longestRun, std::string& describe,
                 tolvane::Text& error) {
  DsdDecoder decoder(double(info.sampleRate), ratio, info.samplesPerChannel);
  const uint64_t totalBytes = info.samplesPerChannel / 8 + (info.samplesPerChannel % 8 != 0);
  constexpr uint64_t kBytesPerRead = 1 << 20;
  std::vector<uint8_t> bytes;
  for (uint64_t b = 0; b < totalBytes; b += kBytesPerRead) {
    if (!ReadDsdChannelBytes(file, info, channel, b, kBytesPerRead, bytes, error)) return false;
    decoder.Push(bytes.data(), bytes.size());
  }
  decoder.Finish();
  pcm = decoder.Output();
  longestRun = decoder.LongestRun();
  describe = decoder.Describe();
  return true;
}

struct Options {
  std::string input, plotPath, sourcePath, coefficients, precision = "high";
  bool toneGiven = false;
  double toneHz = 0.0;
  double limit = 0.0;  // given by --limit; 0: none given
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The interpolation path of the precision the file was made with, from the
// coefficient folder as the engine reads it: the FIR's first step, or the
// IIR steps (each step's own file when present, else the common one).
bool ReadPath(const Options& o, InterpolationModel& model, std::string& text, tolvane::Text& error) {
  if (o.precision == "high") {
    const std::string fir = o.coefficients + "/FIRFilter.dat";
    if (!FileExists(fir)) return true;
    text += ", first step " + fir;
    return ReadFirstStep(fir, model.firstStep, error);
  }
  const std::string common = o.coefficients + "/IIRFilter.dat";
  for (int k = 1; k <= 3; ++k) {
    const std::string own = o.coefficients + "/IIRFilter_" + std::to_string(k) + ".dat";
    const std::string file = k > 1 && FileExists(own) ? own : common;
    model.ellipticSteps.emplace_back();
    if (!ReadEllipticStep(file, model.ellipticSteps.back(), error)) return false;
  }
  text += ", low-precision steps 1-3 from " + o.coefficients;
  return true;
}

// The limit the measurement clips the source at: given, read from the
// coefficient folder's file for the stream's rate, or none (0). limitText
// tells where it came from.
bool ChooseLimit(const Options& o, unsigned streamRate, double& limit, InterpolationModel& model,
                 std::string& limitText, tolvane::Text& error) {
  limit = o.limit;
  model = InterpolationModel{};
  if (limit > 0.0) {
    limitText = "given";
  } else if (!o.coefficients.empty()) {
    const std::string file = DesignFileFor(o.coefficients, streamRate);
    if (!ReadDesignLimit(file, limit, error)) return false;
    limitText = limit > 0.0 ? file : file + " names none";
    if (limit > 0.0 && !ReadPath(o, model, limitText, error)) return false;
  } else {
    limitText = "none given";
  }
  return true;
}

struct SourceChannel {
  AlignmentResult result;
  LimitedEvents limited;
  uint64_t longestRun = 0;
  unsigned sourceChannel = 0;
};

void PrintSourceHeader(const std::string& input, const DsdFileInfo& info, const std::string& sourcePath,
                       const SourceAudio& src, unsigned ratio, const std::string& decoderText, double limit,
                       const std::string& limitText) {
  std::printf("file: %s\n", input.c_str());
  std::printf("format: %s\n", info.FormatText().c_str());
  std::printf("dsd_rate: %u\n", info.sampleRate);
  std::printf("channels: %u\n", info.channelCount);
  std::printf("samples_per_channel: %llu\n", static_cast<unsigned long long>(info.samplesPerChannel));
  std::printf("source: %s\n", sourcePath.c_str());
  std::printf("source_format: %s\n", src.formatText.c_str());
  std::printf("source_rate: %g\n", src.rate);
  std::printf("source_channels: %u\n", src.channels);
  std::printf("source_frames: %llu\n", static_cast<unsigned long long>(src.frames));
  std::printf("ratio: %u\n", ratio);
  std::printf("decoder: %s, %g dB\n", decoderText.c_str(), kDecoderAttenuationDb);
  if (limit > 0.0) {
    std::printf("limit: %.6g (%s)\n", limit, limitText.c_str());
  } else {
    std::printf("limit: none (%s)\n", limitText.c_str());
  }
  std::printf("method: errors in 20 Hz-%g kHz (nothing from %g kHz), %d-tap least-squares fit, %g ms windows, "
              "first and last %g ms not judged%s\n",
              kBandPassHz / 1000.0, kBandStopHz / 1000.0, kFitTaps, kWindowSeconds * 1000.0, kGuardSeconds * 1000.0,
              limit > 0.0 ? ", against the source clipped at the limit" : "");
}

void PrintSourceChannel(unsigned c, const DsdFileInfo& info, const SourceChannel& ch, double sourceRate) {
  const AlignmentResult& r = ch.result;
  std::printf("channel: %u\n", c + 1);
  std::printf("  id: %s\n", info.channelIds[c].c_str());
  std::printf("  source_channel: %u\n", ch.sourceChannel + 1);
  std::printf("  delay_samples: %.5f\n", r.delaySamples);
  std::printf("  delay_ms: %.5f\n", r.delaySamples / sourceRate * 1000.0);
  std::printf("  polarity: %s\n", r.inverted ? "inverted" : "normal");
  std::printf("  gain_db_re_0.5: %.5f\n", r.gainDb);
  std::printf("  missing_start_ms: %.3f\n", r.missingStartMs);
  std::printf("  missing_end_ms: %.3f\n", r.missingEndMs);
  if (std::isnan(r.endEnergyKept)) {
    std::printf("  end_energy_kept_percent: n/a\n");
  } else {
    std::printf("  end_energy_kept_percent: %.2f\n", 100.0 * r.endEnergyKept);
  }
  std::printf("  limited_events: %zu\n", ch.limited.count);
  if (ch.limited.peak > 0.0) {
    std::printf("  limited_peak_db: %.2f\n", 20.0 * std::log10(ch.limited.peak / 0.5));
  } else {
    std::printf("  limited_peak_db: n/a\n");
  }
  std::printf("  error_plain_db: %.2f\n", r.errorPlainDb);
  std::printf("  error_linear_removed_db: %.2f\n", r.errorLinearDb);
  std::printf("  worst_window_db: %.2f\n", r.worstWindowDb);
  std::printf("  worst_window_at_s: %.4f\n", r.worstWindowSeconds);
  std::printf("  median_window_db: %.2f\n", r.medianWindowDb);
  std::printf("  clicks: %zu\n", r.clicks);
  std::printf("  click_windows: %zu\n", r.clickWindows);
  std::printf("  windows_judged: %zu\n", r.windows);
  std::printf("  longest_bit_run: %llu\n", static_cast<unsigned long long>(ch.longestRun));
}

// The stream's rate over the source's: a whole multiple of 2 or more.
bool RatioOf(const DsdFileInfo& info, const SourceAudio& src, unsigned& ratio, tolvane::Text& error) {
  const double ratioValue = double(info.sampleRate) / src.rate;
  ratio = unsigned(std::llround(ratioValue));
  if (ratio < 2 || std::fabs(ratioValue - double(ratio)) > 1e-9) {
    char sourceRate[32];
    std::snprintf(sourceRate, sizeof sourceRate, "%g", src.rate);
    error = tolvane::Text(text::kAnalyzeRateRatio, info.sampleRate, sourceRate);
    return false;
  }
  return true;
}

int MeasureAgainstSource(const Options& o, ByteSource& file, const DsdFileInfo& info) {
  const std::string& input = o.input;
  std::string limitText, decoderText;
  tolvane::Text error;
  SourceAudio src;
  if (!OpenSourceAudio(o.sourcePath, src, error)) return Unmeasurable(input, error);
  if (src.channels != 1 && src.channels != info.channelCount) {
    return Unmeasurable(input, tolvane::Text(text::kAnalyzeChannelCounts, src.channels, info.channelCount));
  }
  unsigned ratio = 0;
  double limit = 0.0;
  InterpolationModel model;
  if (!RatioOf(info, src, ratio, error) || !ChooseLimit(o, info.sampleRate, limit, model, limitText, error))
    return Unmeasurable(input, error);
  std::vector<SourceChannel> channels;
  std::vector<double> source;
  unsigned loaded = ~0u;
  for (unsigned c = 0; c < info.channelCount; ++c) {
    SourceChannel ch;
    ch.sourceChannel = src.channels == 1 ? 0 : c;
    if (ch.sourceChannel != loaded) {
      if (!ReadSourceChannel(o.sourcePath, ch.sourceChannel, source, error)) return Unmeasurable(input, error);
      loaded = ch.sourceChannel;
    }
    std::vector<double> pcm;
    if (!DecodeToPcm(file, info, c, ratio, pcm, ch.longestRun, decoderText, error)) return Unmeasurable(input, error);
    const std::vector<double> reference =
        limit > 0.0 ? ClipAtLimit(source, src.rate, limit, ratio, model, ch.limited) : source;
    ch.result = MeasureAlignment(pcm, reference, src.rate);
    if (!ch.result.ok)
      return Unmeasurable(input, tolvane::Text(text::kAnalyzeChannelFailed, c + 1, ch.result.error));
    channels.push_back(std::move(ch));
  }
  PrintSourceHeader(input, info, o.sourcePath, src, ratio, decoderText, limit, limitText);
  for (unsigned c = 0; c < channels.size(); ++c) PrintSourceChannel(c, info, channels[c], src.rate);
  return 0;
}

void PrintToneChannel(unsigned c, const DsdFileInfo& info, const ChannelMeasurement& m, double rate) {
  std::printf("channel %u (%s)\n", c + 1, info.channelIds[c].c_str());
  std::printf("  sample rate:          %u Hz\n", info.sampleRate);
  std::printf("  analysed:             %zu samples from %.3f s, Kaiser 38\n", m.length, double(m.skipped) / rate);
  std::printf("  tone:                 %.3f Hz\n", m.toneHz);
  std::printf("  tone level:           %.3f dBFS\n", m.toneLevelDbfs);
  std::printf("  SNR (THD+N):          %.2f dB (20 Hz-20 kHz)\n", m.snrDb);
  for (int b = 0; b < 4; ++b) {
    const std::string label = "density " + BandLabel(kDensityBands[b]) + ":";
    if (std::isnan(m.densityDbPerHz[b])) {
      std::printf("  %-21s n/a (past half the rate)\n", label.c_str());
    } else {
      std::printf("  %-21s %.2f dB/Hz\n", label.c_str(), m.densityDbPerHz[b]);
    }
  }
}

int DrawPlot(const Options& o, const DsdFileInfo& info, const std::vector<ChannelMeasurement>& results,
             char* program) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  int qtArgc = 1;
  char* qtArgv[] = {program, nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  std::vector<PlotChannel> channels;
  for (unsigned c = 0; c < info.channelCount; ++c) channels.push_back({info.channelIds[c], &results[c]});
  const size_t slash = o.input.find_last_of('/');
  const std::string name = o.input.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string title = name + ", " + std::to_string(info.sampleRate) + " Hz";
  tolvane::Text error;
  if (!WriteSpectrumPng(o.plotPath, title, channels, error)) {
    Say(Tr(gLanguage, text::kAnalyzeFailedPlain, error.In(gLanguage)));
    return 1;
  }
  std::printf("plot: %s\n", o.plotPath.c_str());
  return 0;
}

int MeasureTone(const Options& o, ByteSource& file, const DsdFileInfo& info, char* program) {
  const double rate = double(info.sampleRate);
  const uint64_t samples = info.samplesPerChannel;
  if (o.toneHz >= rate / 2.0) {
    char tone[32], half[32];
    std::snprintf(tone, sizeof tone, "%g", o.toneHz);
    std::snprintf(half, sizeof half, "%g", rate / 2.0);
    Say(Tr(gLanguage, text::kAnalyzeFrequencyTooHigh, tone, half));
    return 2;
  }
  tolvane::Text reason;
  AnalysisSpan span;
  if (!ChooseAnalysisSpan(samples, rate, span, reason)) return Unmeasurable(o.input, reason);
  std::printf("%s: %s, %u channels, %u Hz, %llu samples per channel (%.3f s)\n", o.input.c_str(),
              info.FormatText().c_str(), info.channelCount, info.sampleRate,
              static_cast<unsigned long long>(samples), double(samples) / rate);
  MeasureOptions options;
  options.toneHz = o.toneHz;
  options.keepSpectrum = !o.plotPath.empty();
  std::vector<ChannelMeasurement> results;
  for (unsigned c = 0; c < info.channelCount; ++c) {
    std::vector<double> pm1;
    tolvane::Text error;
    if (!DecodeDsdChannel(file, info, c, span.skip, span.length, pm1, error)) return Unmeasurable(o.input, error);
    ChannelMeasurement m = MeasureSegment(pm1.data(), pm1.size(), rate, options);
    m.skipped = span.skip;
    if (!m.ok)
      return Unmeasurable(o.input, tolvane::Text(text::kAnalyzeChannelFailed, c + 1, m.error));
    PrintToneChannel(c, info, m, rate);
    results.push_back(std::move(m));
  }
  return o.plotPath.empty() ? 0 : DrawPlot(o, info, results, program);
}

// The message (none: empty), then the usage.
int BadUsage(const std::string& why) {
  if (!why.empty()) Say(why);
  Usage(stderr);
  return 2;
}

// -1 to go on, else the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tolvane-analyze %s\n", TOLVANE_VERSION);
      return 0;
    } else if ((arg == "--freq" || arg == "--limit") && hasValue) {
      const bool tone = arg == "--freq";
      if (!ParsePositive(argv[++i], tone ? o.toneHz : o.limit)) {
        Say(Tr(gLanguage, tone ? text::kAnalyzeBadFrequency : text::kAnalyzeBadLimit, argv[i]));
        return 2;
      }
      if (tone) o.toneGiven = true;
    } else if (arg == "--plot" && hasValue) {
      o.plotPath = argv[++i];
    } else if (arg == "--source" && hasValue) {
      o.sourcePath = argv[++i];
    } else if (arg == "--coefficients" && hasValue) {
      o.coefficients = argv[++i];
    } else if (arg == "--precision" && hasValue) {
      o.precision = argv[++i];
      if (o.precision != "high" && o.precision != "low")
        return BadUsage(Pick(text::kAnalyzeBadPrecision, gLanguage));
    } else if (!arg.empty() && arg[0] == '-') {
      return BadUsage(Tr(gLanguage, text::kAnalyzeUnknownOption, arg));
    } else if (o.input.empty()) {
      o.input = arg;
    } else {
      return BadUsage(Pick(text::kAnalyzeTwoInputs, gLanguage));
    }
  }
  if (o.input.empty()) return BadUsage("");
  if (!o.sourcePath.empty() && (o.toneGiven || !o.plotPath.empty()))
    return BadUsage(Pick(text::kAnalyzeSourceAlone, gLanguage));
  if (o.sourcePath.empty() && (o.limit > 0.0 || !o.coefficients.empty()))
    return BadUsage(Pick(text::kAnalyzeLimitWithoutSource, gLanguage));
  if (o.limit > 0.0 && !o.coefficients.empty()) return BadUsage(Pick(text::kAnalyzeLimitOrCoefficients, gLanguage));
  if (o.precision != "high" && o.coefficients.empty())
    return BadUsage(Pick(text::kAnalyzePrecisionWithoutCoefficients, gLanguage));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!tolvane::OpenStandardDescriptors()) return 1;
  gLanguage = tolvane::LanguageFromEnvironment();
  Options o;
  if (const int status = ParseOptions(argc, argv, o); status >= 0) return status;
  tolvane::Text error;
  std::unique_ptr<ByteSource> file = OpenFileSource(o.input, error);
  DsdFileInfo info;
  if (!file || !ParseDsdFile(*file, info, error)) return Unmeasurable(o.input, error);
  if (!o.sourcePath.empty()) return MeasureAgainstSource(o, *file, info);
  return MeasureTone(o, *file, info, argv[0]);
}

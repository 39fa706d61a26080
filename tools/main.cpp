// tolvane-analyze FILE [--freq F] [--plot FILE.png]
// tolvane-analyze FILE --source SOURCE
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
// describes. Its output is one "key: value" per line, in this order:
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
//     error_plain_db: X            (re the expected output, 20 Hz-20 kHz)
//     error_linear_removed_db: X
//     worst_window_db: X           (10 ms, re the expected output's mean power)
//     worst_window_at_s: X         (its start, from the file's start)
//     median_window_db: X
//     clicks: N                    (windows > 20 dB above the median)
//     windows_judged: N
//     longest_bit_run: N           (equal bits in a row in the stream)
//
// Exit status: 0 measured, 1 unreadable or unmeasurable file, 2 wrong usage.
#include <QtGui/QGuiApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/descriptor_setup.h"
#include "tools/alignment.h"
#include "tools/analyze_texts.h"
#include "tools/analysis.h"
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

int Unmeasurable(const std::string& input, const std::string& why) {
  Say(Tr(gLanguage, text::kAnalyzeFailed, input, why));
  return 1;
}

// Decodes one channel of the file to PCM at the source's rate.
bool DecodeToPcm(ByteSource& file, const DsdFileInfo& info, unsigned channel, unsigned ratio,
                 std::vector<double>& pcm, uint64_t& longestRun, std::string& describe,
                 std::string& error) {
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

int MeasureAgainstSource(const std::string& input, ByteSource& file, const DsdFileInfo& info,
                         const std::string& sourcePath) {
  std::string error;
  SourceAudio src;
  if (!OpenSourceAudio(sourcePath, src, error)) return Unmeasurable(input, error);
  if (src.channels != 1 && src.channels != info.channelCount) {
    return Unmeasurable(input, Tr(gLanguage, text::kAnalyzeChannelCounts, src.channels,
                                  info.channelCount));
  }
  const double ratioValue = double(info.sampleRate) / src.rate;
  const unsigned ratio = unsigned(std::llround(ratioValue));
  if (ratio < 2 || std::fabs(ratioValue - double(ratio)) > 1e-9) {
    char sourceRate[32];
    std::snprintf(sourceRate, sizeof sourceRate, "%g", src.rate);
    return Unmeasurable(input, Tr(gLanguage, text::kAnalyzeRateRatio, info.sampleRate, sourceRate));
  }
  struct Channel {
    AlignmentResult result;
    uint64_t longestRun = 0;
    unsigned sourceChannel = 0;
  };
  std::vector<Channel> channels;
  std::string decoderText;
  std::vector<double> source;
  unsigned loaded = ~0u;
  for (unsigned c = 0; c < info.channelCount; ++c) {
    Channel ch;
    ch.sourceChannel = src.channels == 1 ? 0 : c;
    if (ch.sourceChannel != loaded) {
      if (!ReadSourceChannel(sourcePath, ch.sourceChannel, source, error)) return Unmeasurable(input, error);
      loaded = ch.sourceChannel;
    }
    std::vector<double> pcm;
    if (!DecodeToPcm(file, info, c, ratio, pcm, ch.longestRun, decoderText, error)) return Unmeasurable(input, error);
    ch.result = MeasureAlignment(pcm, source, src.rate);
    if (!ch.result.ok)
      return Unmeasurable(input, Tr(gLanguage, text::kAnalyzeChannelFailed, c + 1, ch.result.error));
    channels.push_back(std::move(ch));
  }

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
  std::printf("method: errors in 20 Hz-%g kHz (nothing from %g kHz), %d-tap least-squares fit, %g ms windows, "
              "first and last %g ms not judged\n",
              kBandPassHz / 1000.0, kBandStopHz / 1000.0, kFitTaps, kWindowSeconds * 1000.0, kGuardSeconds * 1000.0);
  for (unsigned c = 0; c < channels.size(); ++c) {
    const AlignmentResult& r = channels[c].result;
    std::printf("channel: %u\n", c + 1);
    std::printf("  id: %s\n", info.channelIds[c].c_str());
    std::printf("  source_channel: %u\n", channels[c].sourceChannel + 1);
    std::printf("  delay_samples: %.5f\n", r.delaySamples);
    std::printf("  delay_ms: %.5f\n", r.delaySamples / src.rate * 1000.0);
    std::printf("  polarity: %s\n", r.inverted ? "inverted" : "normal");
    std::printf("  gain_db_re_0.5: %.5f\n", r.gainDb);
    std::printf("  missing_start_ms: %.3f\n", r.missingStartMs);
    std::printf("  missing_end_ms: %.3f\n", r.missingEndMs);
    if (std::isnan(r.endEnergyKept)) {
      std::printf("  end_energy_kept_percent: n/a\n");
    } else {
      std::printf("  end_energy_kept_percent: %.2f\n", 100.0 * r.endEnergyKept);
    }
    std::printf("  error_plain_db: %.2f\n", r.errorPlainDb);
    std::printf("  error_linear_removed_db: %.2f\n", r.errorLinearDb);
    std::printf("  worst_window_db: %.2f\n", r.worstWindowDb);
    std::printf("  worst_window_at_s: %.4f\n", r.worstWindowSeconds);
    std::printf("  median_window_db: %.2f\n", r.medianWindowDb);
    std::printf("  clicks: %zu\n", r.clicks);
    std::printf("  windows_judged: %zu\n", r.windows);
    std::printf("  longest_bit_run: %llu\n", static_cast<unsigned long long>(channels[c].longestRun));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!tolvane::OpenStandardDescriptors()) return 1;
  gLanguage = tolvane::LanguageFromEnvironment();
  std::string input, plotPath, sourcePath;
  bool toneGiven = false;
  double toneHz = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tolvane-analyze %s\n", TOLVANE_VERSION);
      return 0;
    } else if (arg == "--freq" && i + 1 < argc) {
      toneGiven = true;
      if (!ParsePositive(argv[++i], toneHz)) {
        Say(Tr(gLanguage, text::kAnalyzeBadFrequency, argv[i]));
        return 2;
      }
    } else if (arg == "--plot" && i + 1 < argc) {
      plotPath = argv[++i];
    } else if (arg == "--source" && i + 1 < argc) {
      sourcePath = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      Say(Tr(gLanguage, text::kAnalyzeUnknownOption, arg));
      Usage(stderr);
      return 2;
    } else if (input.empty()) {
      input = arg;
    } else {
      Say(Pick(text::kAnalyzeTwoInputs, gLanguage));
      Usage(stderr);
      return 2;
    }
  }
  if (input.empty()) {
    Usage(stderr);
    return 2;
  }
  if (!sourcePath.empty() && (toneGiven || !plotPath.empty())) {
    Say(Pick(text::kAnalyzeSourceAlone, gLanguage));
    Usage(stderr);
    return 2;
  }

  std::string error;
  std::unique_ptr<ByteSource> source = OpenFileSource(input, error);
  DsdFileInfo info;
  if (!source || !ParseDsdFile(*source, info, error)) {
    Say(Tr(gLanguage, text::kAnalyzeFailed, input, error));
    return 1;
  }
  if (!sourcePath.empty()) return MeasureAgainstSource(input, *source, info, sourcePath);
  const double rate = double(info.sampleRate);
  const uint64_t samples = info.samplesPerChannel;
  if (toneHz >= rate / 2.0) {
    char tone[32], half[32];
    std::snprintf(tone, sizeof tone, "%g", toneHz);
    std::snprintf(half, sizeof half, "%g", rate / 2.0);
    Say(Tr(gLanguage, text::kAnalyzeFrequencyTooHigh, tone, half));
    return 2;
  }
  AnalysisSpan span;
  if (!ChooseAnalysisSpan(samples, rate, span, error)) {
    Say(Tr(gLanguage, text::kAnalyzeFailed, input, error));
    return 1;
  }
  std::printf("%s: %s, %u channels, %u Hz, %llu samples per channel (%.3f s)\n", input.c_str(),
              info.FormatText().c_str(), info.channelCount, info.sampleRate,
              static_cast<unsigned long long>(samples), double(samples) / rate);

  MeasureOptions options;
  options.toneHz = toneHz;
  options.keepSpectrum = !plotPath.empty();
  std::vector<ChannelMeasurement> results;
  for (unsigned c = 0; c < info.channelCount; ++c) {
    std::vector<double> pm1;
    if (!DecodeDsdChannel(*source, info, c, span.skip, span.length, pm1, error)) {
      Say(Tr(gLanguage, text::kAnalyzeFailed, input, error));
      return 1;
    }
    ChannelMeasurement m = MeasureSegment(pm1.data(), pm1.size(), rate, options);
    m.skipped = span.skip;
    if (!m.ok) {
      Say(Tr(gLanguage, text::kAnalyzeFailed, input,
             Tr(gLanguage, text::kAnalyzeChannelFailed, c + 1, m.error)));
      return 1;
    }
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
    results.push_back(std::move(m));
  }

  if (!plotPath.empty()) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    std::vector<PlotChannel> channels;
    for (unsigned c = 0; c < info.channelCount; ++c) channels.push_back({info.channelIds[c], &results[c]});
    const std::string slash = input.substr(input.find_last_of('/') == std::string::npos ? 0 : input.find_last_of('/') + 1);
    const std::string title = slash + ", " + std::to_string(info.sampleRate) + " Hz";
    if (!WriteSpectrumPng(plotPath, title, channels, error)) {
      Say(Tr(gLanguage, text::kAnalyzeFailedPlain, error));
      return 1;
    }
    std::printf("plot: %s\n", plotPath.c_str());
  }
  return 0;
}

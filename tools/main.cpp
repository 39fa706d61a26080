// tolvane-analyze FILE.dff [--freq F] [--plot FILE.png]
//
// Reads a DSDIFF file (refusing inconsistent chunks), decodes each channel
// as +-1 values and prints per channel the sample rate, the tone's level in
// dBFS of the source, the SNR (THD+N, 20 Hz to 20 kHz) and the noise density
// in four bands, measured as tools/analysis.h describes. --plot also draws
// the spectra into a PNG. Exit status: 0 measured, 1 unreadable or
// unmeasurable file, 2 wrong usage.
#include <QtGui/QGuiApplication>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/analysis.h"
#include "tools/dsdiff_reader.h"
#include "tools/spectrum_plot.h"

namespace {

using namespace tolvane::analysis;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tolvane-analyze FILE.dff [--freq HZ] [--plot FILE.png]\n"
               "  --freq HZ        measure the tone at HZ (default: the largest bin in 20 Hz-20 kHz)\n"
               "  --plot FILE.png  draw the spectra of all channels\n");
}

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

}  // namespace

int main(int argc, char** argv) {
  std::string input, plotPath;
  double toneHz = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--freq" && i + 1 < argc) {
      if (!ParsePositive(argv[++i], toneHz)) {
        std::fprintf(stderr, "tolvane-analyze: --freq needs a positive frequency in Hz, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--plot" && i + 1 < argc) {
      plotPath = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "tolvane-analyze: unknown or incomplete option '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    } else if (input.empty()) {
      input = arg;
    } else {
      std::fprintf(stderr, "tolvane-analyze: more than one input file\n");
      Usage(stderr);
      return 2;
    }
  }
  if (input.empty()) {
    Usage(stderr);
    return 2;
  }

  std::string error;
  std::unique_ptr<ByteSource> source = OpenFileSource(input, error);
  DsdiffInfo info;
  if (!source || !ParseDsdiff(*source, info, error)) {
    std::fprintf(stderr, "tolvane-analyze: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  const double rate = double(info.sampleRate);
  const uint64_t samples = info.SamplesPerChannel();
  if (toneHz >= rate / 2.0) {
    std::fprintf(stderr, "tolvane-analyze: --freq %g Hz is not below half the rate (%g Hz)\n", toneHz, rate / 2.0);
    return 2;
  }
  AnalysisSpan span;
  if (!ChooseAnalysisSpan(samples, rate, span, error)) {
    std::fprintf(stderr, "tolvane-analyze: %s: %s\n", input.c_str(), error.c_str());
    return 1;
  }
  std::printf("%s: DSDIFF %u.%u, %u channels, %u Hz, %llu samples per channel (%.3f s)\n", input.c_str(),
              info.formatVersion >> 24, (info.formatVersion >> 16) & 0xff, unsigned(info.channelCount),
              info.sampleRate, static_cast<unsigned long long>(samples), double(samples) / rate);

  MeasureOptions options;
  options.toneHz = toneHz;
  options.keepSpectrum = !plotPath.empty();
  std::vector<ChannelMeasurement> results;
  for (unsigned c = 0; c < info.channelCount; ++c) {
    std::vector<double> pm1;
    if (!DecodeChannel(*source, info, c, span.skip, span.length, pm1, error)) {
      std::fprintf(stderr, "tolvane-analyze: %s: %s\n", input.c_str(), error.c_str());
      return 1;
    }
    ChannelMeasurement m = MeasureSegment(pm1.data(), pm1.size(), rate, options);
    m.skipped = span.skip;
    if (!m.ok) {
      std::fprintf(stderr, "tolvane-analyze: %s: channel %u: %s\n", input.c_str(), c + 1, m.error.c_str());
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
      std::fprintf(stderr, "tolvane-analyze: %s\n", error.c_str());
      return 1;
    }
    std::printf("plot: %s\n", plotPath.c_str());
  }
  return 0;
}

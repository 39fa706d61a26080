// Measuring tolvane-cli's outputs in end-to-end tests: tolvane-analyze
// --source run as a child and its key: value lines parsed, and the files'
// bits read with the tool's own readers (DSDIFF and DSF alike).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/wav_builder.h"
#include "tools/dsd_file.h"

namespace tolvane::clitest {

// The --source measure of one file: the file keys and, per channel, the
// indented ones.
struct Analysis {
  bool ok = false;
  std::string text;  // stdout and stderr, for failure messages
  std::map<std::string, std::string> file;
  std::vector<std::map<std::string, std::string>> channels;

  // A key's number; NaN when absent or not a number ("n/a").
  double File(const std::string& key) const { return Number(file, key); }
  double Channel(size_t c, const std::string& key) const {
    return c < channels.size() ? Number(channels[c], key) : NAN;
  }

 private:
  static double Number(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return NAN;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return end != it->second.c_str() ? v : NAN;
  }
};

inline Analysis ParseAnalysis(const std::string& out) {
  Analysis a;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const bool indented = line.rfind("  ", 0) == 0;
    const std::string key = line.substr(indented ? 2 : 0, colon - (indented ? 2 : 0));
    const std::string value = line.substr(colon + 2);
    if (!indented && key == "channel") {
      a.channels.emplace_back();
    } else if (indented && !a.channels.empty()) {
      a.channels.back()[key] = value;
    } else {
      a.file[key] = value;
    }
  }
  return a;
}

// tolvane-analyze DSD --source SOURCE.
inline Analysis Analyze(const fs::path& dsd, const fs::path& source) {
  ProcessResult r = RunProcess({TOLVANE_ANALYZE_BINARY, dsd.string(), "--source", source.string()},
                               dsd.parent_path());
  Analysis a = ParseAnalysis(r.out);
  a.text = r.out + r.err;
  a.ok = r.exitCode == 0 && !a.channels.empty();
  return a;
}

// One channel's bits, packed eight to a byte, earliest in the most
// significant bit, as the tool reads them from either container.
struct DsdBits {
  bool ok = false;
  std::string error;
  analysis::DsdFileInfo info;
  std::vector<std::vector<uint8_t>> channels;
};

inline DsdBits ReadDsdBits(const fs::path& path) {
  DsdBits d;
  Text error;
  std::unique_ptr<analysis::ByteSource> source = analysis::OpenFileSource(path.string(), error);
  if (!source || !analysis::ParseDsdFile(*source, d.info, error)) {
    d.error = error.In(Language::kEnglish);
    return d;
  }
  const uint64_t bytes = (d.info.samplesPerChannel + 7) / 8;
  for (unsigned c = 0; c < d.info.channelCount; ++c) {
    d.channels.emplace_back();
    if (!analysis::ReadDsdChannelBytes(*source, d.info, c, 0, bytes, d.channels.back(), error)) {
      d.error = error.In(Language::kEnglish);
      return d;
    }
  }
  d.ok = true;
  return d;
}

// A stereo 24-bit WAV at rate.
inline void WriteWav24(const std::string& path, const std::vector<double>& left,
                       const std::vector<double>& right, uint32_t rate = 44100) {
  testing::WavSpec spec;
  spec.bits = 24;
  spec.rate = rate;
  testing::WriteFileBytes(path, testing::BuildWav(spec, testing::EncodeFrames(spec, left, right)));
}

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace tolvane::clitest

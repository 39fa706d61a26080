// Readers of FIRFilter.dat, IIRFilter.dat and NoiseShapingCoeff.dat.
//
// All three are line files: a count on the first line, then one value per
// line. Values are collected as they are read and compared with the count
// only afterwards, so a huge count in a short file costs nothing but a
// refusal, and no array is ever indexed by a count from the file.
#include "engine/coefficient_files.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <system_error>

#include "engine/job_context.h"

namespace tolvane {
namespace {

// One text line at a time, without its LF and without the CR of a CR LF.
class LineReader {
 public:
  explicit LineReader(const std::string& path)
      : file_(std::fopen(path.c_str(), "r")) {}
  ~LineReader() {
    std::free(buffer_);
    if (file_) std::fclose(file_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool opened() const { return file_ != nullptr; }

  // False once a read finds no further characters. A last line without a
  // line end is still returned.
  bool Next(std::string& line) {
    ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n <= 0) return false;
    size_t len = size_t(n);
    if (buffer_[len - 1] == '\n') {
      --len;
      if (len > 0 && buffer_[len - 1] == '\r') --len;
    }
    line.assign(buffer_, len);
    return true;
  }

 private:
  std::FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

locale_t CLocale() {
  // The window program switches the process to the user's locale, whose
  // decimal point may be a comma; coefficient files always use ".".
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

// The count line: a negative count refuses the file; a count beyond what a
// uint32 can hold cannot be met by any file that fits in memory either.
bool ReadCount(LineReader& reader, uint32_t& count) {
  std::string line;
  if (!reader.Next(line)) return false;
  int64_t value = ParseCountText(line);
  if (value < 0) return false;
  count = uint32_t(value);
  return true;
}

// The noise-shaping file's limit line: a whole line holding one positive
// finite number (white space around it allowed). Stricter than the value
// lines, since the line is an extension older files never carry.
bool ParseLimitLine(const std::string& line, double& limit) {
  const char* begin = line.c_str();
  char* end = nullptr;
  locale_t c = CLocale();
  const double value = c == locale_t(0) ? std::strtod(begin, &end)
                                        : strtod_l(begin, &end, c);
  if (end == begin) return false;
  for (; *end != '\0'; ++end)
    if (!IsCSpace(*end)) return false;
  if (end != begin + line.size()) return false;  // a NUL inside the line
  if (!std::isfinite(value) || !(value > 0.0)) return false;
  limit = value;
  return true;
}

}  // namespace

int64_t ParseCountText(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsCSpace(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    ++i;
  }
  const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                 : int64_t(std::numeric_limits<int32_t>::max());
  int64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    value = value * 10 + (line[i] - '0');
    if (value > limit) value = limit;
  }
  return negative ? -value : value;
}

double ParseValueText(const std::string& line) {
  locale_t c = CLocale();
  if (c == locale_t(0)) {
    // No "C" locale object: parse in whatever locale is current, which is
    // still right for every locale whose decimal point is ".".
    return std::strtod(line.c_str(), nullptr);
  }
  return strtod_l(line.c_str(), nullptr, c);
}

LoadStatus LoadFirTaps(const std::string& path, FirTaps& taps) {
  LineReader reader(path);
  if (!reader.opened()) return LoadStatus::NotOpened;
  uint32_t count = 0;
  if (!ReadCount(reader, count)) return LoadStatus::Malformed;
  // The block sizes of the high-precision path fit together only for odd J.
  if (count % 2 == 0) return LoadStatus::Malformed;
  std::vector<double> h;
  std::string line;
  while (reader.Next(line)) {
    if (h.size() == count) return LoadStatus::Malformed;  // more than J taps
    h.push_back(ParseValueText(line));
  }
  if (h.size() != count) return LoadStatus::Malformed;
  taps.count = count;
  taps.h = std::move(h);
  return LoadStatus::Ok;
}

LoadStatus LoadIirSections(const std::string& path,
                           std::vector<IirSection>& sections) {
  LineReader reader(path);
  if (!reader.opened()) return LoadStatus::NotOpened;
  uint32_t count = 0;
  if (!ReadCount(reader, count)) return LoadStatus::Malformed;
  std::string line;
  std::vector<IirSection> out;
  if (reader.Next(line)) {  // the second line is ignored, whatever it holds
    IirSection current;
    int filled = 0;
    while (reader.Next(line)) {
      if (line.empty()) {
        // Closes the current section; a section must hold all six values,
        // so a second empty line in a row is refused as well.
        if (filled != 6) return LoadStatus::Malformed;
        out.push_back(current);
        filled = 0;
        continue;
      }
      if (out.size() == count || filled == 6) return LoadStatus::Malformed;
      current.c[filled++] = ParseValueText(line);
    }
    if (filled != 0) {
      if (filled != 6) return LoadStatus::Malformed;
      out.push_back(current);
    }
  }
  if (out.size() != count) return LoadStatus::Malformed;
  sections = std::move(out);
  return LoadStatus::Ok;
}

LoadStatus LoadNoiseShapingCoeffs(const std::string& path,
                                  NoiseShapingCoeffs& coeffs) {
  LineReader reader(path);
  if (!reader.opened()) return LoadStatus::NotOpened;
  uint32_t order = 0;
  if (!ReadCount(reader, order)) return LoadStatus::Malformed;
  // section 0: n, section 1: d in reverse, 2: after the optional final "0",
  // 3: after the limit line.
  std::vector<double> values[2];
  double limit = std::numeric_limits<double>::infinity();
  int section = 0;
  std::string line;
  while (reader.Next(line)) {
    if (section == 3) return LoadStatus::Malformed;
    if (section == 2) {
      if (!ParseLimitLine(line, limit)) return LoadStatus::Malformed;
      section = 3;
      continue;
    }
    if (line == "0") {
      if (section == 2) return LoadStatus::Malformed;
      if (values[section].size() != order) return LoadStatus::Malformed;
      ++section;
      continue;
    }
    if (values[section].size() == order) return LoadStatus::Malformed;
    values[section].push_back(ParseValueText(line));
  }
  if (section == 0 || values[1].size() != order) return LoadStatus::Malformed;
  coeffs.order = order;
  coeffs.n = std::move(values[0]);
  coeffs.d.assign(values[1].rbegin(), values[1].rend());
  coeffs.limit = limit;
  return LoadStatus::Ok;
}

std::string CoefficientPath(JobContext& ctx, const std::string& fileName) {
  std::string path = ctx.CoefficientFolder();
  // An empty folder means the working directory, not the root.
  if (path.empty()) path.push_back('.');
  if (path.back() != '/') path.push_back('/');
  path.append(fileName);
  return path;
}

std::string PerRateNoiseShapingFileName(uint32_t dsdMultiple) {
  return "NoiseShapingCoeff_DSD" + std::to_string(dsdMultiple) + ".dat";
}

std::string NoiseShapingPathFor(JobContext& ctx) {
  int index = ctx.RateIndex();
  if (index >= 0 && index <= 7) {
    std::string perRate =
        CoefficientPath(ctx, PerRateNoiseShapingFileName(DsdMultiple(index)));
    std::error_code ec;
    // A per-rate file that exists is the one read, even when it turns out
    // to be malformed: a broken design must not pass unnoticed.
    if (std::filesystem::exists(perRate, ec)) return perRate;
  }
  return CoefficientPath(ctx, kNoiseShapingFileName);
}

}  // namespace tolvane

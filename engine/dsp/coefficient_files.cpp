// Readers of FIRFilter.dat, IIRFilter.dat and NoiseShapingCoeff.dat.
//
// All three are line files: a count on the first line, then one value per
// line. Values are collected as they are read and compared with the count
// only afterwards, so a huge count in a short file costs nothing but a
// refusal, and no array is ever indexed by a count from the file.
#include "engine/dsp/coefficient_files.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale.h>
#include <system_error>

#include <unistd.h>

#include <cerrno>

#include "engine/job/job_context.h"
#include "engine/common/texts.h"
#include "engine/sources/source_checks.h"

namespace tolvane {
namespace {

// One text line at a time, without its LF and without the CR of a CR LF.
// Only a regular file is opened (a FIFO would block the open for ever);
// reason() says why another was not.
class LineReader {
 public:
  explicit LineReader(const std::string& path) {
    int fd = -1;
    if (const int error = OpenRegularSource(path, fd); error != 0) {
      // A missing file keeps the bare "cannot open"; anything else says why.
      if (error != ENOENT) reason_ = OpenRefusalReason(error);
      return;
    }
    file_ = fdopen(fd, "r");
    if (file_ == nullptr) {
      reason_ = ErrnoReason(errno);
      close(fd);
    }
  }
  const Text& reason() const { return reason_; }
  ~LineReader() {
    std::free(buffer_);
    if (file_) std::fclose(file_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool opened() const { return file_ != nullptr; }
  // 1 for the first line, once it has been read.
  uint64_t number() const { return number_; }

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
    ++number_;
    return true;
  }

 private:
  std::FILE* file_ = nullptr;
  Text reason_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  uint64_t number_ = 0;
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
bool ReadCount(LineReader& reader, uint32_t& count, uint32_t limit, Text* reason) {
  std::string line;
  if (!reader.Next(line)) return false;
  int64_t value = ParseCountText(line);
  if (value < 0) return false;
  // A count the stages could not hold in memory is refused by its figure,
  // before any value is read.
  if (value > int64_t(limit)) {
    if (reason) *reason = Text(text::kReasonCountAboveLimit, value, limit);
    return false;
  }
  count = uint32_t(value);
  return true;
}

// A file that breaks its rules, with the reason when there is one.
Status Malformed(const std::string& path, const Text& reason) {
  return Failure(StatusCode::kCoefficientMalformed, path, reason);
}

void SetReason(Text* out, Text reason) {
  if (out) *out = std::move(reason);
}

// The line as a refusal may quote it: short printable ASCII only, so that
// no stray byte or line end reaches a message.
std::string Unquoted(const std::string& line) {
  size_t begin = 0, end = line.size();
  while (begin < end && IsCSpace(line[begin])) ++begin;
  while (end > begin && IsCSpace(line[end - 1])) --end;
  if (end - begin > 40) return {};
  for (size_t i = begin; i < end; ++i)
    if (line[i] < 0x20 || line[i] > 0x7E) return {};
  return line.substr(begin, end - begin);
}

// One value line, which must be one finite number; false with the reason
// (naming the line) otherwise.
bool ReadValueLine(const std::string& line, uint64_t number, double& value, Text* reason) {
  const std::string quoted = Unquoted(line);
  if (!ParseValueText(line, value)) {
    bool blank = true;
    for (char c : line) blank = blank && IsCSpace(c);
    if (blank)
      SetReason(reason, Text(text::kReasonLineEmpty, number));
    else if (quoted.empty())
      SetReason(reason, Text(text::kReasonLineNotNumber, number));
    else
      SetReason(reason, Text(text::kReasonLineNotNumberQuoted, number, quoted));
    return false;
  }
  if (!std::isfinite(value)) {
    SetReason(reason, quoted.empty() ? Text(text::kReasonLineNotFinite, number)
                                     : Text(text::kReasonLineNotFiniteQuoted, number, quoted));
    return false;
  }
  return true;
}

std::string FormatNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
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

bool ParseValueText(const std::string& line, double& value) {
  const char* begin = line.c_str();
  char* end = nullptr;
  locale_t c = CLocale();
  // Without a "C" locale object the current locale parses, which is still
  // right for every locale whose decimal point is ".".
  const double parsed = c == locale_t(0) ? std::strtod(begin, &end)
                                         : strtod_l(begin, &end, c);
  if (end == begin) return false;
  for (; *end != '\0'; ++end)
    if (!IsCSpace(*end)) return false;
  if (end != begin + line.size()) return false;  // a NUL inside the line
  value = parsed;
  return true;
}

bool IsStableIirSection(const IirSection& section) {
  const double c1 = section.c[1], c2 = section.c[2];
  return std::fabs(c2) < 1.0 && std::fabs(c1) < 1.0 + c2;
}

double LargestPoleMagnitude(const IirSection& section) {
  // Roots of z^2 + c1 z + c2.
  const double c1 = section.c[1], c2 = section.c[2];
  const double disc = c1 * c1 - 4.0 * c2;
  if (disc < 0) return std::sqrt(c2);  // a complex pair, |z|^2 = c2
  const double root = std::sqrt(disc);
  return std::max(std::fabs(-c1 + root), std::fabs(-c1 - root)) / 2.0;
}

ReflectionCheck FirstReflectionOutside(const std::vector<double>& d) {
  // a[0] = 1, a[i] = -d[i-1]: the polynomial in z^-1.
  std::vector<double> a(d.size() + 1), next(d.size() + 1);
  a[0] = 1.0;
  for (size_t i = 0; i < d.size(); ++i) a[i + 1] = -d[i];
  for (size_t m = d.size(); m >= 1; --m) {
    const double k = a[m];
    if (!(std::fabs(k) < 1.0)) return {uint32_t(m), k};
    const double scale = 1.0 - k * k;
    for (size_t i = 0; i < m; ++i) next[i] = (a[i] - k * a[m - i]) / scale;
    a.swap(next);
  }
  return {};
}

Status LoadFirTaps(const std::string& path, FirTaps& taps) {
  Text why;
  Text* const reason = &why;
  LineReader reader(path);
  if (!reader.opened()) return Failure(StatusCode::kCoefficientNotOpened, path, reader.reason());
  uint32_t count = 0;
  if (!ReadCount(reader, count, kMaxFirTaps, reason)) return Malformed(path, why);
  // The block sizes of the high-precision path fit together only for odd J.
  if (count % 2 == 0) return Malformed(path, why);
  std::vector<double> h;
  std::string line;
  while (reader.Next(line)) {
    if (h.size() == count) return Malformed(path, why);  // more than J taps
    double value = 0;
    if (!ReadValueLine(line, reader.number(), value, reason)) return Malformed(path, why);
    h.push_back(value);
  }
  if (h.size() != count) return Malformed(path, why);
  taps.count = count;
  taps.h = std::move(h);
  return OkStatus();
}

Status LoadIirSections(const std::string& path, std::vector<IirSection>& sections) {
  Text why;
  Text* const reason = &why;
  LineReader reader(path);
  if (!reader.opened()) return Failure(StatusCode::kCoefficientNotOpened, path, reader.reason());
  uint32_t count = 0;
  if (!ReadCount(reader, count, kMaxIirSections, reason)) return Malformed(path, why);
  std::string line;
  std::vector<IirSection> out;
  if (reader.Next(line)) {  // the second line is ignored, whatever it holds
    IirSection current;
    int filled = 0;
    // An empty line closes the current section (and is no value).
    auto close = [&] {
      if (filled != 6) return false;
      if (!IsStableIirSection(current)) {
        SetReason(reason, Text(text::kReasonSectionUnstable, out.size() + 1,
                               FormatNumber(LargestPoleMagnitude(current))));
        return false;
      }
      out.push_back(current);
      filled = 0;
      return true;
    };
    while (reader.Next(line)) {
      if (line.empty()) {
        // A section must hold all six values, so a second empty line in a
        // row is refused as well.
        if (!close()) return Malformed(path, why);
        continue;
      }
      if (out.size() == count || filled == 6) return Malformed(path, why);
      if (!ReadValueLine(line, reader.number(), current.c[filled], reason))
        return Malformed(path, why);
      ++filled;
    }
    if (filled != 0 && !close()) return Malformed(path, why);
  }
  if (out.size() != count) return Malformed(path, why);
  sections = std::move(out);
  return OkStatus();
}

Status LoadNoiseShapingCoeffs(const std::string& path, NoiseShapingCoeffs& coeffs) {
  Text why;
  Text* const reason = &why;
  LineReader reader(path);
  if (!reader.opened()) return Failure(StatusCode::kCoefficientNotOpened, path, reader.reason());
  uint32_t order = 0;
  if (!ReadCount(reader, order, kMaxNoiseShapingOrder, reason)) return Malformed(path, why);
  // section 0: n, section 1: d in reverse, 2: after the optional final "0",
  // 3: after the limit line.
  std::vector<double> values[2];
  double limit = std::numeric_limits<double>::infinity();
  int section = 0;
  std::string line;
  while (reader.Next(line)) {
    if (section == 3) return Malformed(path, why);
    if (section == 2) {
      // The limit line: one positive finite number, read as a value line.
      if (!ParseValueText(line, limit) || !std::isfinite(limit) || !(limit > 0.0))
        return Malformed(path, why);
      section = 3;
      continue;
    }
    if (line == "0") {
      if (values[section].size() != order) return Malformed(path, why);
      ++section;
      continue;
    }
    if (values[section].size() == order) return Malformed(path, why);
    double value = 0;
    if (!ReadValueLine(line, reader.number(), value, reason)) return Malformed(path, why);
    values[section].push_back(value);
  }
  if (section == 0 || values[1].size() != order) return Malformed(path, why);
  std::vector<double> d(values[1].rbegin(), values[1].rend());
  if (const ReflectionCheck r = FirstReflectionOutside(d); r.degree != 0) {
    SetReason(reason, Text(text::kReasonDenominatorUnstable, r.degree, FormatNumber(r.k)));
    return Malformed(path, why);
  }
  coeffs.order = order;
  coeffs.n = std::move(values[0]);
  coeffs.d = std::move(d);
  coeffs.limit = limit;
  return OkStatus();
}

std::string CoefficientPathIn(const std::string& folder,
                              const std::string& fileName) {
  std::string path = folder;
  // An empty folder means the working directory, not the root.
  if (path.empty()) path.push_back('.');
  if (path.back() != '/') path.push_back('/');
  path.append(fileName);
  return path;
}

std::string PerRateNoiseShapingFileName(uint32_t dsdMultiple) {
  return "NoiseShapingCoeff_DSD" + std::to_string(dsdMultiple) + ".dat";
}

std::string NoiseShapingPathFor(const std::string& folder, DsdRate rate) {
  std::string perRate =
      CoefficientPathIn(folder, PerRateNoiseShapingFileName(DsdMultiple(rate)));
  std::error_code ec;
  // A per-rate file that exists is the one read, even when it turns out to
  // be malformed: a broken design must not pass unnoticed.
  if (std::filesystem::exists(perRate, ec)) return perRate;
  return CoefficientPathIn(folder, kNoiseShapingFileName);
}

std::string StepFirFileName(uint32_t step) {
  return "FIRFilter_" + std::to_string(step) + ".dat";
}

std::string StepIirFileName(uint32_t step) {
  return "IIRFilter_" + std::to_string(step) + ".dat";
}

Status CheckCoefficientFiles(const std::string& folder, DsdRate rate,
                             Precision precision) {
  FirTaps taps;
  const std::string firPath = CoefficientPathIn(folder, kFirFileName);
  if (Status s = LoadFirTaps(firPath, taps); !s) return s;
  if (precision == Precision::kLow) {
    std::vector<IirSection> sections;
    const std::string iirPath = CoefficientPathIn(folder, kIirFileName);
    if (Status s = LoadIirSections(iirPath, sections); !s) return s;
  }
  // The per-step files of the precision, for every step the rate can run:
  // a 44.1 or 48 kHz source takes log2(multiple) doublings, a faster one
  // fewer. Step 1 always runs the common file.
  const uint32_t multiple = DsdMultiple(rate);
  for (uint32_t step = 2; (1u << step) <= multiple; ++step) {
    std::error_code ec;
    if (precision == Precision::kHigh) {
      const std::string path = CoefficientPathIn(folder, StepFirFileName(step));
      if (!std::filesystem::exists(path, ec)) continue;
      FirTaps stepTaps;
      if (Status s = LoadFirTaps(path, stepTaps); !s) return s;
    } else {
      const std::string path = CoefficientPathIn(folder, StepIirFileName(step));
      if (!std::filesystem::exists(path, ec)) continue;
      std::vector<IirSection> sections;
      if (Status s = LoadIirSections(path, sections); !s) return s;
    }
  }
  NoiseShapingCoeffs shaping;
  const std::string nsPath = NoiseShapingPathFor(folder, rate);
  if (Status s = LoadNoiseShapingCoeffs(nsPath, shaping); !s) return s;
  return ShapingFitsPrecision(shaping, precision, nsPath);
}

Status ShapingFitsPrecision(const NoiseShapingCoeffs& shaping,
                            Precision precision, const std::string& path) {
  if (precision == Precision::kLow && shaping.order > kLowPrecisionMaxOrder)
    return Failure(StatusCode::kCoefficientMalformed, path,
                   text::kReasonOrderAboveLimit);
  return OkStatus();
}

}  // namespace tolvane

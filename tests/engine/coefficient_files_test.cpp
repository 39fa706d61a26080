// The three coefficient readers: how lines are read, what each file layout
// yields, which files are refused, and where the files are looked for.
#include "engine/coefficient_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/fake_context.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;

class CoefficientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-coef-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    return p;
  }

  static std::string ToCrLf(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  std::string dir_;
};

TEST(CoefficientParsing, CountLinesReadLikeAtoi) {
  struct {
    const char* line;
    int64_t value;
  } cases[] = {
      {"4095", 4095},
      {"   4095 taps", 4095},
      {"\t\v\f 17", 17},
      {"", 0},
      {"taps", 0},
      {"+7x", 7},
      {"-3", -3},
      {"- 3", 0},
      {"12.9", 12},
      {"1e3", 1},
      {"007", 7},
      {"99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999", std::numeric_limits<int32_t>::min()},
  };
  for (auto& c : cases) EXPECT_EQ(ParseCountText(c.line), c.value) << '"' << c.line << '"';
}

TEST(CoefficientParsing, ValueLinesReadLikeAtof) {
  struct {
    const char* line;
    double value;
  } cases[] = {
      {"1e-3", 0.001},
      {"  -2.5e2 and more", -250.0},
      {"0.125", 0.125},
      {".5", 0.5},
      {"+3", 3.0},
      {"1,5", 1.0},
      {"letters", 0.0},
      {"", 0.0},
      {"   ", 0.0},
      {"-0", -0.0},
      {"0x10", 16.0},
      {"1E+2", 100.0},
      {"-1.0000000000000002", -1.0000000000000002},
  };
  for (auto& c : cases) EXPECT_EQ(ParseValueText(c.line), c.value) << '"' << c.line << '"';
  EXPECT_TRUE(std::signbit(ParseValueText("-0")));
  EXPECT_TRUE(std::isinf(ParseValueText("inf")));
}

// The window program runs under the user's locale, whose decimal point may
// be a comma. German is built into a temporary folder when not installed.
TEST(CoefficientParsing, DecimalPointIsAlwaysAFullStop) {
  std::string saved = std::setlocale(LC_ALL, nullptr);
  bool active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  std::string built;
  if (!active && std::system("command -v localedef >/dev/null 2>&1") == 0) {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-locale-XXXXXX").string();
    if (mkdtemp(tmpl.data())) {
      built = tmpl;
      std::string cmd = "localedef -i de_DE -f UTF-8 '" + built + "/de_DE.UTF-8' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        setenv("LOCPATH", built.c_str(), 1);
        active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
      }
    }
  }
  if (active) {
    ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);  // the comma locale is in force
    EXPECT_EQ(ParseValueText("0.5"), 0.5);
    EXPECT_EQ(ParseValueText("-1.25e-1"), -0.125);
    EXPECT_EQ(ParseValueText("1,5"), 1.0);
  }
  std::setlocale(LC_ALL, saved.c_str());
  if (!built.empty()) {
    unsetenv("LOCPATH");
    std::error_code ec;
    fs::remove_all(built, ec);
  }
  if (!active) GTEST_SKIP() << "no locale with a decimal comma could be set";
}

// ------------------------------------------------------------ FIRFilter.dat

TEST_F(CoefficientFilesTest, FirReadsCountAndTapsInFileOrder) {
  std::string content = "   5 taps follow\n0.5\n1e-3\nletters\n\n-0.25";  // no final LF
  for (const std::string& c : {content, ToCrLf(content)}) {
    FirTaps taps;
    ASSERT_EQ(LoadFirTaps(Write(kFirFileName, c), taps), LoadStatus::Ok);
    EXPECT_EQ(taps.count, 5u);
    EXPECT_EQ(taps.h, (std::vector<double>{0.5, 0.001, 0.0, 0.0, -0.25}));
  }
}

TEST_F(CoefficientFilesTest, FirWithALongCountLineAndManyTaps) {
  std::string content = "4095 taps\n";
  for (int i = 0; i < 4095; ++i) content += std::to_string(i) + "e-4\n";
  FirTaps taps;
  ASSERT_EQ(LoadFirTaps(Write(kFirFileName, content), taps), LoadStatus::Ok);
  EXPECT_EQ(taps.count, 4095u);
  ASSERT_EQ(taps.h.size(), 4095u);
  EXPECT_DOUBLE_EQ(taps.h[4094], 0.4094);
}

TEST_F(CoefficientFilesTest, FirRefusals) {
  struct {
    const char* what;
    const char* content;
  } cases[] = {
      {"even count", "4\n1\n2\n3\n4\n"},
      {"count 0 (empty first line)", "\n"},
      {"count 0", "0\n"},
      {"negative count", "-3\n1\n2\n3\n"},
      {"fewer taps", "5\n1\n2\n3\n"},
      {"more taps", "3\n1\n2\n3\n4\n"},
      {"blank line after the last tap", "3\n1\n2\n3\n\n"},
      {"empty file", ""},
      {"huge count, few lines", "2147483647\n0.5\n"},
      {"count beyond int32", "99999999999\n0.5\n"},
  };
  for (auto& c : cases) {
    FirTaps taps;
    taps.count = 77;
    EXPECT_EQ(LoadFirTaps(Write(kFirFileName, c.content), taps), LoadStatus::Malformed) << c.what;
    EXPECT_EQ(taps.count, 77u) << c.what;  // a refused file leaves the record alone
  }
  FirTaps taps;
  EXPECT_EQ(LoadFirTaps(dir_ + "/absent.dat", taps), LoadStatus::NotOpened);
}

// ------------------------------------------------------------ IIRFilter.dat

TEST_F(CoefficientFilesTest, IirSkipsTheSecondLineAndSplitsSectionsAtEmptyLines) {
  std::string content =
      "2\n"
      "12345\n"  // ignored even though it is a number
      "1\n2\n3\n4\n5\n6\n"
      "\n"
      "-1\n \n0.5e1\nx\n-5\n-6";  // " " is a value of 0.0; no final LF
  for (const std::string& c : {content, ToCrLf(content), content + "\n", content + "\n\n"}) {
    std::vector<IirSection> s;
    ASSERT_EQ(LoadIirSections(Write(kIirFileName, c), s), LoadStatus::Ok);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(std::vector<double>(s[0].c, s[0].c + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::vector<double>(s[1].c, s[1].c + 6), (std::vector<double>{-1, 0, 5, 0, -5, -6}));
  }
}

TEST_F(CoefficientFilesTest, IirZeroSectionsIsAnEmptyFilter) {
  for (const char* c : {"0\nheader\n", "0\n"}) {
    std::vector<IirSection> s(3);
    ASSERT_EQ(LoadIirSections(Write(kIirFileName, c), s), LoadStatus::Ok) << c;
    EXPECT_TRUE(s.empty());
  }
}

TEST_F(CoefficientFilesTest, IirRefusals) {
  struct {
    const char* what;
    const char* content;
  } cases[] = {
      {"five values in a section", "1\nh\n1\n2\n3\n4\n5\n"},
      {"seven values in a section", "1\nh\n1\n2\n3\n4\n5\n6\n7\n"},
      {"short first section", "2\nh\n1\n2\n3\n4\n5\n\n1\n2\n3\n4\n5\n6\n"},
      {"fewer sections", "2\nh\n1\n2\n3\n4\n5\n6\n"},
      {"more sections", "1\nh\n1\n2\n3\n4\n5\n6\n\n1\n2\n3\n4\n5\n6\n"},
      {"two empty lines between sections", "2\nh\n1\n2\n3\n4\n5\n6\n\n\n1\n2\n3\n4\n5\n6\n"},
      {"two empty lines at the end", "1\nh\n1\n2\n3\n4\n5\n6\n\n\n"},
      {"empty line before the first section", "1\nh\n\n1\n2\n3\n4\n5\n6\n"},
      {"value with zero sections", "0\nh\n1\n"},
      {"negative count", "-1\nh\n1\n2\n3\n4\n5\n6\n"},
      {"count only", "1\n"},
      {"empty file", ""},
      {"huge count", "2147483647\nh\n1\n2\n3\n4\n5\n6\n"},
  };
  for (auto& c : cases) {
    std::vector<IirSection> s(1);
    s[0].c[0] = 42;
    EXPECT_EQ(LoadIirSections(Write(kIirFileName, c.content), s), LoadStatus::Malformed) << c.what;
    ASSERT_EQ(s.size(), 1u) << c.what;
    EXPECT_EQ(s[0].c[0], 42) << c.what;
  }
  std::vector<IirSection> s;
  EXPECT_EQ(LoadIirSections(dir_ + "/absent.dat", s), LoadStatus::NotOpened);
}

// ------------------------------------------------------ NoiseShapingCoeff.dat

TEST_F(CoefficientFilesTest, NoiseShapingSecondSectionIsStoredReversed) {
  std::string content = "3\n0.5\n-0.25\n0.125\n0\n0.1\n0.2\n0.3\n";
  for (const std::string& c : {content, ToCrLf(content), content + "0\n", content + "0",
                               content.substr(0, content.size() - 1)}) {
    NoiseShapingCoeffs k;
    ASSERT_EQ(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, c), k), LoadStatus::Ok);
    EXPECT_EQ(k.order, 3u);
    EXPECT_EQ(k.n, (std::vector<double>{0.5, -0.25, 0.125}));
    EXPECT_EQ(k.d, (std::vector<double>{0.3, 0.2, 0.1}));
  }
}

TEST_F(CoefficientFilesTest, NoiseShapingOnlyTheBareDigitZeroSeparates) {
  // "0.0", " 0", "-0", "00" and an empty line are all values.
  std::string content = "5\n0.0\n 0\n-0\n00\n\n0\n1\n2\n3\n4\n5\n";
  NoiseShapingCoeffs k;
  ASSERT_EQ(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, content), k), LoadStatus::Ok);
  EXPECT_EQ(k.n, (std::vector<double>{0, 0, 0, 0, 0}));
  EXPECT_EQ(k.d, (std::vector<double>{5, 4, 3, 2, 1}));
}

TEST_F(CoefficientFilesTest, NoiseShapingRefusals) {
  struct {
    const char* what;
    const char* content;
  } cases[] = {
      {"short first section", "3\n1\n2\n0\n1\n2\n3\n"},
      {"long first section", "2\n1\n2\n3\n0\n1\n2\n"},
      {"short second section", "2\n1\n2\n0\n1\n"},
      {"long second section", "2\n1\n2\n0\n1\n2\n3\n"},
      {"no separator", "2\n1\n2\n"},
      {"two values after the final separator", "1\n1\n0\n2\n0\n3\n4\n"},
      {"a second separator after the end", "1\n1\n0\n2\n0\n0\n"},
      {"blank line after the last value", "2\n1\n2\n0\n1\n2\n\n"},
      {"negative count", "-2\n1\n2\n0\n1\n2\n"},
      {"empty file", ""},
      {"huge count", "2147483647\n1\n0\n1\n"},
  };
  for (auto& c : cases) {
    NoiseShapingCoeffs k;
    k.order = 9;
    EXPECT_EQ(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, c.content), k),
              LoadStatus::Malformed)
        << c.what;
    EXPECT_EQ(k.order, 9u) << c.what;
  }
  NoiseShapingCoeffs k;
  EXPECT_EQ(LoadNoiseShapingCoeffs(dir_ + "/absent.dat", k), LoadStatus::NotOpened);
}

TEST_F(CoefficientFilesTest, NoiseShapingLimitLineAfterTheFinalSeparator) {
  const std::string body = "2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n";
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* tail;  // what follows the final "0"
    double limit;      // 0: refused
  } cases[] = {
      {"", inf},
      {"0.7\n", 0.7},
      {"0.7", 0.7},
      {"  0.7 \t\n", 0.7},
      {"7e-1\n", 0.7},
      {"+1.5\n", 1.5},
      {"1e-300\n", 1e-300},
      {"0\n", 0},
      {"0.0\n", 0},
      {"-0.7\n", 0},
      {"-0\n", 0},
      {"inf\n", 0},
      {"nan\n", 0},
      {"1e999\n", 0},
      {"abc\n", 0},
      {"0.7x\n", 0},
      {"0.7 0.8\n", 0},
      {"\n", 0},
      {" \n", 0},
      {"0.7\n0.7\n", 0},
      {"0.7\n\n", 0},
      {"0.7\n0\n", 0},
  };
  for (auto& c : cases) {
    for (bool crlf : {false, true}) {
      std::string content = body + c.tail;
      if (crlf) content = ToCrLf(content);
      SCOPED_TRACE(std::string("tail \"") + c.tail + (crlf ? "\" CR LF" : "\""));
      NoiseShapingCoeffs k;
      k.limit = 42.0;
      const LoadStatus status = LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, content), k);
      if (c.limit == 0) {
        EXPECT_EQ(status, LoadStatus::Malformed);
        EXPECT_EQ(k.limit, 42.0);
        continue;
      }
      ASSERT_EQ(status, LoadStatus::Ok);
      EXPECT_EQ(k.limit, c.limit);
      EXPECT_EQ(k.n, (std::vector<double>{0.5, -0.25}));
      EXPECT_EQ(k.d, (std::vector<double>{0.2, 0.1}));
    }
  }
  // A limit needs the final separator before it: without one it is a
  // value too many in the second section.
  NoiseShapingCoeffs k;
  EXPECT_EQ(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, "2\n0.5\n-0.25\n0\n0.1\n0.2\n0.7\n"), k),
            LoadStatus::Malformed);
}

// ------------------------------------------------------------ where to look

TEST(CoefficientPaths, FileNamesJoinTheCoefficientFolder) {
  FakeContext ctx;
  struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {".", "./FIRFilter.dat"},
      {"/opt/coeffs", "/opt/coeffs/FIRFilter.dat"},
      {"/opt/coeffs/", "/opt/coeffs/FIRFilter.dat"},
      {"rel/dir", "rel/dir/FIRFilter.dat"},
      {"", "./FIRFilter.dat"},
      {"/", "/FIRFilter.dat"},
  };
  for (auto& c : cases) {
    ctx.coefficientFolder = c.folder;
    EXPECT_EQ(CoefficientPath(ctx, kFirFileName), c.path) << c.folder;
  }
  EXPECT_EQ(PerRateNoiseShapingFileName(16), "NoiseShapingCoeff_DSD16.dat");
  EXPECT_EQ(PerRateNoiseShapingFileName(64), "NoiseShapingCoeff_DSD64.dat");
  EXPECT_EQ(PerRateNoiseShapingFileName(2048), "NoiseShapingCoeff_DSD2048.dat");
}

TEST_F(CoefficientFilesTest, PerRateNoiseShapingFileTakesPrecedence) {
  const std::string good = "1\n0.5\n0\n0.25\n";
  const std::string common = Write(kNoiseShapingFileName, good);
  FakeContext ctx;
  ctx.coefficientFolder = dir_;

  // Only the common file: every rate reads it.
  for (int index = 0; index < 8; ++index) {
    ctx.rateIndex = index;
    EXPECT_EQ(NoiseShapingPathFor(ctx), common) << index;
  }

  // A per-rate file for DSD64 (index 2) serves DSD64 only.
  const std::string dsd64 = Write("NoiseShapingCoeff_DSD64.dat", "2\n0.1\n0.2\n0\n0.3\n0.4\n");
  for (int index = 0; index < 8; ++index) {
    ctx.rateIndex = index;
    EXPECT_EQ(NoiseShapingPathFor(ctx), index == 2 ? dsd64 : common) << index;
  }
  ctx.rateIndex = 2;
  NoiseShapingCoeffs k;
  ASSERT_EQ(LoadNoiseShapingCoeffs(NoiseShapingPathFor(ctx), k), LoadStatus::Ok);
  EXPECT_EQ(k.order, 2u);

  // A malformed per-rate file is still the one read, and is refused.
  const std::string dsd2048 = Write("NoiseShapingCoeff_DSD2048.dat", "2\n0.1\n0\n0.3\n");
  ctx.rateIndex = 7;
  EXPECT_EQ(NoiseShapingPathFor(ctx), dsd2048);
  EXPECT_EQ(LoadNoiseShapingCoeffs(NoiseShapingPathFor(ctx), k), LoadStatus::Malformed);

  // Neither file: the common path, which then fails to open.
  fs::remove(common);
  ctx.rateIndex = 0;
  EXPECT_EQ(NoiseShapingPathFor(ctx), common);
  EXPECT_EQ(LoadNoiseShapingCoeffs(NoiseShapingPathFor(ctx), k), LoadStatus::NotOpened);
}

TEST_F(CoefficientFilesTest, ShippedTestCoefficientsLoad) {
  const std::string data = TOLVANE_TEST_DATA_DIR "/coeffs/";
  if (!fs::exists(data + kFirFileName)) GTEST_SKIP() << "no test coefficient set";
  FirTaps taps;
  EXPECT_EQ(LoadFirTaps(data + kFirFileName, taps), LoadStatus::Ok);
  EXPECT_EQ(taps.h.size(), taps.count);
  std::vector<IirSection> sections;
  EXPECT_EQ(LoadIirSections(data + kIirFileName, sections), LoadStatus::Ok);
  NoiseShapingCoeffs k;
  EXPECT_EQ(LoadNoiseShapingCoeffs(data + kNoiseShapingFileName, k), LoadStatus::Ok);
  EXPECT_EQ(k.n.size(), k.order);
}

}  // namespace
}  // namespace tolvane

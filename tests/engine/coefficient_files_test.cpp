// The three coefficient readers: how lines are read, what each file layout
// yields, which files are refused, and where the files are looked for.
#include "engine/dsp/coefficient_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/fake_context.h"
#include "support/status_print.h"
#include "support/temp_dir_test.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Writes coefficient files as text, loads them back and pins down what the loaders accept, store
// and report. The tests climb from the two line parsers to the three file loaders, then to the
// stability rules checked against known poles, and last to the choice of paths and the check made
// before a job. File tests share the folder dir_: Write puts a file there and returns its path,
// which goes straight into a loader. Many records and outputs are filled with an odd value such as
// 42 or 77 first, so a refusal that still wrote to them shows up.
class CoefficientFilesTest : public testing::TempDirTest {
 protected:
  CoefficientFilesTest() : TempDirTest("tolvane-coef") {}

  // Returns the full path so the call can stand inside a loader call. Loops over cases write the
  // same file name again and again, so each write has to replace the earlier content; leftovers
  // would change the line counts under test.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = Path(name);
    testing::WriteText(p, content);
    return p;
  }

  // Puts a CR before every LF, so "1\n2" becomes "1\r\n2" and a last line without LF stays bare.
  // The input must have plain LF ends: an existing CR LF would turn into CR CR LF.
  static std::string ToCrLf(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
};

// The count line is read loosely: leading white space is skipped, then an optional sign and digits
// up to the first other character. "12.9" gives 12 and "1e3" gives 1, while "- 3" gives 0 because
// a space follows the sign. Numbers beyond 32 bits stop at the int32 limits instead of wrapping,
// so 99999999999 reads as 2147483647.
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

// A value line is one number and nothing else: before, strtod's prefix
// rule read "1.5abc" as 1.5 and "abc" or an empty line as 0.0, and the
// conversion ran with a tap the user never wrote.
TEST(CoefficientParsing, ValueLinesHoldExactlyOneNumber) {
  struct {
    const char* line;
    double value;
  } accepted[] = {
      {"1e-3", 0.001},
      {"  -2.5e2", -250.0},
      {"-2.5e2 \t ", -250.0},
      {"0.125", 0.125},
      {".5", 0.5},
      {"+3", 3.0},
      {"-0", -0.0},
      {"00", 0.0},
      {"0x10", 16.0},
      {"1E+2", 100.0},
      {"-1.0000000000000002", -1.0000000000000002},
      {"1e-400", 0.0},  // below the smallest double: still a number
  };
  for (auto& c : accepted) {
    // Starts at a value no case expects, so a parser that returned true without storing anything
    // would fail the comparison, also for the lines that mean 0.0.
    double v = 42;
    EXPECT_TRUE(ParseValueText(c.line, v)) << '"' << c.line << '"';
    EXPECT_EQ(v, c.value) << '"' << c.line << '"';
  }
  // -0.0 and 0.0 compare equal, so the table above cannot notice a lost sign; only signbit can.
  double v = 0;
  ASSERT_TRUE(ParseValueText("-0", v));
  EXPECT_TRUE(std::signbit(v));
  // Numbers, but not finite: the loaders refuse them with their own reason.
  ASSERT_TRUE(ParseValueText("inf", v));
  EXPECT_TRUE(std::isinf(v));
  // Too large and too small are treated differently: 1e999 becomes infinity, which a loader later
  // refuses, while 1e-400 above becomes 0.0 and is an ordinary value.
  ASSERT_TRUE(ParseValueText("1e999", v));
  EXPECT_TRUE(std::isinf(v));
  ASSERT_TRUE(ParseValueText("nan", v));
  EXPECT_TRUE(std::isnan(v));

  // These are std::string and not const char* because one entry holds a NUL after the digit. As a
  // C string it would end at "1" and be a valid number; with its length of 2 the parser has to
  // notice the extra character.
  const std::string refused[] = {"",     "   ",     "\t",        "letters", "1.5abc",
                                 "1,5",  "1.5 2.5", "- 1",       "e5",      "0.5;",
                                 "1e",   "++1",     "1\\",       std::string("1\0", 2),
                                 "１"};
  for (const std::string& line : refused) {
    double value = 42;
    EXPECT_FALSE(ParseValueText(line, value)) << '"' << line << '"';
    // A refused line leaves the caller's variable as it was, so callers must look at the return
    // value before using the number.
    EXPECT_EQ(value, 42) << '"' << line << '"';
  }
}

// Every value line of the three files, wherever it stands, is refused the
// same way when it is not one finite number, and the reason names its line.
TEST_F(CoefficientFilesTest, ValueLinesThatAreNoFiniteNumberAreRefusedByLine) {
  // The control character case is written as two literals because a hex escape takes every hex
  // digit that follows; in one literal the 5 would become part of the escape.
  struct Bad {
    const char* line;
    // The quoted part is the value without its surrounding blanks, so " -inf" is reported as
    // "-inf", and it is the text as written: 1e999 is named as such and not as inf.
    std::string said;  // after "<n>行目"
  } bad[] = {
      {"abc", "「abc」は数値ではありません"},
      {"1.5abc", "「1.5abc」は数値ではありません"},
      {"0,25", "「0,25」は数値ではありません"},
      {"", "が空です (数値が必要です)"},
      {"  ", "が空です (数値が必要です)"},
      {"nan", "の値「nan」は有限の数ではありません"},
      {" -inf", "の値「-inf」は有限の数ではありません"},
      {"1e999", "の値「1e999」は有限の数ではありません"},
      {"\x01" "5", "は数値ではありません"},  // not quoted
  };
  // Each layout with a placeholder "@" and the line number it stands on.
  // (The IIR file's empty line separates sections, so an empty value line
  // there is a section of the wrong size, refused by the count rule.)
  struct Layout {
    const char* file;
    std::string content;
    int line;
    bool emptyIsSeparator;
  } layouts[] = {
      {kFirFileName, "3\n0.25\n@\n0.25\n", 3, false},
      {kFirFileName, "3\n0.25\n0.5\n@\n", 4, false},
      {kIirFileName, "1\nheader\n1\n@\n0.25\n1\n0\n0\n", 4, true},
      {kIirFileName, "2\nh\n1\n0.5\n0.25\n1\n0\n0\n\n1\n0.5\n0.25\n1\n0\n@\n", 15, true},
      {kNoiseShapingFileName, "2\n@\n-1\n0\n0.1\n0.2\n", 2, false},
      {kNoiseShapingFileName, "2\n2\n-1\n0\n0.1\n@\n", 6, false},
  };
  for (const Layout& layout : layouts) {
    for (const Bad& b : bad) {
      std::string content = layout.content;
      // Works on a copy so that the next bad line finds the placeholder again. Every layout needs
      // its "@": without one, find returns npos and replace throws.
      content.replace(content.find('@'), 1, b.line);
      SCOPED_TRACE(std::string(layout.file) + " line " + std::to_string(layout.line) +
                   " \"" + b.line + "\"");
      const std::string path = Write(layout.file, content);
      Status load;
      // One side is made a std::string so that the characters are compared, not two pointers.
      if (layout.file == std::string(kFirFileName)) {
        FirTaps taps;
        load = LoadFirTaps(path, taps);
      } else if (layout.file == std::string(kIirFileName)) {
        std::vector<IirSection> sections;
        load = LoadIirSections(path, sections);
      } else {
        NoiseShapingCoeffs k;
        load = LoadNoiseShapingCoeffs(path, k);
      }
      const std::string& reason = load.reason;
      EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed);
      EXPECT_EQ(load.path, path);
      // Only a truly empty line separates IIR sections. A line of two blanks is still a value line
      // and gets the "empty" reason with its number, so that case goes on to the comparison below.
      // With the empty line in the first IIR layout, the six values fall apart into one and four,
      // and the count rule refuses them without a reason.
      if (layout.emptyIsSeparator && std::string(b.line).empty()) {
        EXPECT_EQ(reason, "");
        continue;
      }
      EXPECT_EQ(reason, std::to_string(layout.line) + "行目" + b.said);
    }
  }
}

// The window program runs under the user's locale, whose decimal point may
// be a comma. German is built into a temporary folder when not installed.
TEST(CoefficientParsing, DecimalPointIsAlwaysAFullStop) {
  // Copied into a string at once, because a later setlocale call may overwrite the text the
  // returned pointer refers to.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  bool active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  std::string built;
  if (!active && std::system("command -v localedef >/dev/null 2>&1") == 0) {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-locale-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX in place, so it needs the string's own
    // writable buffer.
    if (mkdtemp(tmpl.data())) {
      // Set before localedef runs, so the folder is removed at the end even when building the
      // locale fails.
      built = tmpl;
      std::string cmd = "localedef -i de_DE -f UTF-8 '" + built + "/de_DE.UTF-8' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        // glibc looks for locales in the folder LOCPATH names, so this must come before the second
        // attempt to set the German locale.
        setenv("LOCPATH", built.c_str(), 1);
        active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
      }
    }
  }
  if (active) {
    // Proves that strtod itself now reads a comma as the decimal point. Without it the checks
    // below could pass simply because the C locale was still active.
    ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);  // the comma locale is in force
    double v = 0;
    EXPECT_TRUE(ParseValueText("0.5", v));
    EXPECT_EQ(v, 0.5);
    EXPECT_TRUE(ParseValueText("-1.25e-1", v));
    EXPECT_EQ(v, -0.125);
    EXPECT_FALSE(ParseValueText("1,5", v));
  }
  // The locale and the environment belong to the whole process, so both are put back before other
  // tests run. The skip comes last because it returns from the test, and the clean-up has to
  // happen first.
  std::setlocale(LC_ALL, saved.c_str());
  if (!built.empty()) {
    unsetenv("LOCPATH");
    // With an error_code, a folder that cannot be removed does not throw and fail the test.
    std::error_code ec;
    fs::remove_all(built, ec);
  }
  if (!active) GTEST_SKIP() << "no locale with a decimal comma could be set";
}

// ------------------------------------------------------------ FIRFilter.dat

TEST_F(CoefficientFilesTest, FirReadsCountAndTapsInFileOrder) {
  // One file with the liberties a hand-written one may take: words after the count, blanks around
  // a value, a plus sign, a missing leading zero and no line end after the last tap. The CR LF
  // variant must give the same five taps, so the CR may not count as part of a value.
  std::string content = "   5 taps follow\n0.5\n1e-3\n  -2 \n+.5\t\n-0.25";  // no final LF
  for (const std::string& c : {content, ToCrLf(content)}) {
    FirTaps taps;
    const Status load = LoadFirTaps(Write(kFirFileName, c), taps);
    ASSERT_TRUE(load.ok());
    const std::string& reason = load.reason;
    EXPECT_EQ(reason, "");
    EXPECT_EQ(taps.count, 5u);
    EXPECT_EQ(taps.h, (std::vector<double>{0.5, 0.001, -2.0, 0.5, -0.25}));
  }
}

TEST_F(CoefficientFilesTest, FirWithALongCountLineAndManyTaps) {
  std::string content = "4095 taps\n";
  // Each line is the index with an exponent, so a tap's value tells its position: the last line,
  // "4094e-4", must arrive as h[4094] = 0.4094. A dropped or shifted line would show there.
  for (int i = 0; i < 4095; ++i) content += std::to_string(i) + "e-4\n";
  FirTaps taps;
  ASSERT_TRUE(LoadFirTaps(Write(kFirFileName, content), taps).ok());
  EXPECT_EQ(taps.count, 4095u);
  ASSERT_EQ(taps.h.size(), 4095u);
  EXPECT_DOUBLE_EQ(taps.h[4094], 0.4094);
}

// The count must be odd and positive, and exactly that many lines must follow. The LF that ends
// the last tap does not start another line, but "3\n\n" does: the empty line after the third tap
// counts as a fourth and the file is refused.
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
      {"largest count, few lines", "65535\n0.5\n"},
  };
  for (auto& c : cases) {
    FirTaps taps;
    taps.count = 77;
    const Status load = LoadFirTaps(Write(kFirFileName, c.content), taps);
    const std::string& reason = load.reason;
    EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed)
        << c.what;
    EXPECT_EQ(reason, "") << c.what;  // the count rules give no reason
    EXPECT_EQ(taps.count, 77u) << c.what;  // a refused file leaves the record alone
  }
  FirTaps taps;
  // A file that cannot be opened has its own code, apart from one that opens but is malformed; the
  // user's message is chosen by that code.
  EXPECT_EQ(LoadFirTaps(dir_ + "/absent.dat", taps).code, StatusCode::kCoefficientNotOpened);
}

// ------------------------------------------------------------ IIRFilter.dat

TEST_F(CoefficientFilesTest, IirSkipsTheSecondLineAndSplitsSectionsAtEmptyLines) {
  std::string content =
      "2\n"
      "12345 x\n"  // ignored, whatever it holds
      "1\n0.5\n0.25\n4\n5\n6\n"
      "\n"
      "-1\n 0\t\n5e-1\n0\n-5\n-6";  // no final LF
  // The four variants end without LF, with CR LF line ends inside, with one LF, and with one empty
  // line after the last section. That single empty line is tolerated; a second one is refused in
  // the test of refusals below. In the CR LF form, a line holding only a CR still has to separate
  // the sections.
  for (const std::string& c : {content, ToCrLf(content), content + "\n", content + "\n\n"}) {
    std::vector<IirSection> s;
    ASSERT_TRUE(LoadIirSections(Write(kIirFileName, c), s).ok());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(std::vector<double>(s[0].c, s[0].c + 6), (std::vector<double>{1, 0.5, 0.25, 4, 5, 6}));
    EXPECT_EQ(std::vector<double>(s[1].c, s[1].c + 6), (std::vector<double>{-1, 0, 0.5, 0, -5, -6}));
  }
}

// With a count of 0 even the header line may be missing, whereas a count of 1 with nothing after
// it is refused. The vector starts with three sections to show that loading replaces its content
// and does not append to it.
TEST_F(CoefficientFilesTest, IirZeroSectionsIsAnEmptyFilter) {
  for (const char* c : {"0\nheader\n", "0\n"}) {
    std::vector<IirSection> s(3);
    ASSERT_TRUE(LoadIirSections(Write(kIirFileName, c), s).ok()) << c;
    EXPECT_TRUE(s.empty());
  }
}

// S carries its own final LF, so "S\nS" has one empty line between the sections and "S\n\nS" has
// two. "S7" is a section with a seventh value. The section itself is stable, with poles of
// magnitude 0.5 (the root of c2 = 0.25), so only the counts can cause the refusal.
TEST_F(CoefficientFilesTest, IirRefusals) {
  // "S" stands for the six values of a stable section.
  struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"five values in a section", "1\nh\n1\n0.5\n0.25\n4\n5\n"},
      {"seven values in a section", "1\nh\nS7\n"},
      {"short first section", "2\nh\n1\n0.5\n0.25\n4\n5\n\nS"},
      {"fewer sections", "2\nh\nS"},
      {"more sections", "1\nh\nS\nS"},
      {"two empty lines between sections", "2\nh\nS\n\nS"},
      {"two empty lines at the end", "1\nh\nS\n\n"},
      {"empty line before the first section", "1\nh\n\nS"},
      {"value with zero sections", "0\nh\n1\n"},
      {"negative count", "-1\nh\nS"},
      {"count only", "1\n"},
      {"empty file", ""},
      {"largest count", "1024\nh\nS"},
  };
  for (auto& c : cases) {
    std::string content = c.content;
    // Ends because the replacement text contains no S of its own.
    for (size_t at; (at = content.find('S')) != std::string::npos;)
      content.replace(at, 1, "1\n0.5\n0.25\n4\n5\n6\n");
    std::vector<IirSection> s(1);
    s[0].c[0] = 42;
    const Status load = LoadIirSections(Write(kIirFileName, content), s);
    const std::string& reason = load.reason;
    EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed)
        << c.what;
    EXPECT_EQ(reason, "") << c.what;  // refused by the count rules, not the values
    // Stops this test if the size changed, since the next line would otherwise read past the end
    // of an emptied vector.
    ASSERT_EQ(s.size(), 1u) << c.what;
    EXPECT_EQ(s[0].c[0], 42) << c.what;
  }
  std::vector<IirSection> s;
  EXPECT_EQ(LoadIirSections(dir_ + "/absent.dat", s).code, StatusCode::kCoefficientNotOpened);
}

// The stability rule against the poles themselves: for c1 and c2 on a grid
// around the stability triangle, the section is stable exactly when both
// roots of z^2 + c1 z + c2 (found with complex arithmetic) lie inside the
// unit circle; points within 1e-9 of the boundary are left out.
TEST(IirStability, TheTriangleRuleMatchesThePoles) {
  int stable = 0, unstable = 0;
  // The grid covers c1 from about -2.5 to 2.5 and c2 from about -1.3 to 1.3. The small odd offsets
  // keep its points off the edges of the triangle, where rounding alone would decide the answer.
  for (int i = -250; i <= 250; ++i) {
    for (int j = -130; j <= 130; ++j) {
      IirSection s;
      s.c[1] = i * 0.01 + 0.00137;
      s.c[2] = j * 0.01 + 0.00071;
      // The square root is taken of a complex number because the discriminant is negative for a
      // conjugate pair, where a real sqrt would give NaN. For c1 = 0 and c2 = 1.5 it is -6, the
      // roots are +-1.22474i, and r is 1.22474.
      const std::complex<double> root = std::sqrt(std::complex<double>(s.c[1] * s.c[1] - 4 * s.c[2]));
      const double r = std::max(std::abs((-s.c[1] + root) / 2.0), std::abs((-s.c[1] - root) / 2.0));
      if (std::fabs(r - 1.0) < 1e-9) continue;
      ASSERT_EQ(IsStableIirSection(s), r < 1.0) << s.c[1] << " " << s.c[2];
      EXPECT_NEAR(LargestPoleMagnitude(s), r, 1e-9) << s.c[1] << " " << s.c[2];
      (r < 1.0 ? stable : unstable)++;
    }
  }
  // Guards against a grid that tests one side only. The triangle has area 4, which at a step of
  // 0.01 holds about 40000 of the 130761 points, so both floors leave ample room.
  EXPECT_GT(stable, 10000);
  EXPECT_GT(unstable, 10000);
}

// A section with a pole on or outside the unit circle grows without bound
// (c2 = 1.5 gave status 0 and a ruined file): refused, naming the section.
TEST_F(CoefficientFilesTest, IirSectionsMustHaveTheirPolesInside) {
  // The expected magnitudes follow from the roots of z^2 + c1 z + c2. For c1 = -2 and c2 = 0.99 it
  // factors into (z - 1.1)(z - 0.9), so the larger pole is 1.1. For c1 = -1.99 and c2 = 0.995 the
  // poles are a pair of magnitude sqrt(0.995), about 0.9975, and the section is accepted. A
  // magnitude of exactly 1 is already refused.
  struct {
    const char* what;
    double c1, c2;
    const char* reason;  // for the second section; nullptr: accepted
  } cases[] = {
      {"c2 = 1.5", 0.0, 1.5, "2番目のセクションの極が単位円の内側にありません (極の大きさ 1.22474)"},
      {"a pair on the circle", 0.0, 1.0, "2番目のセクションの極が単位円の内側にありません (極の大きさ 1)"},
      {"a real pole at z = -1", 1.0, 0.0, "2番目のセクションの極が単位円の内側にありません (極の大きさ 1)"},
      {"a real pole at 1.1", -2.0, 0.99, "2番目のセクションの極が単位円の内側にありません (極の大きさ 1.1)"},
      {"c2 = -1", 0.0, -1.0, "2番目のセクションの極が単位円の内側にありません (極の大きさ 1)"},
      {"close inside", -1.99, 0.995, nullptr},
      {"the shipped kind", -1.0646510963374842, 0.36504663492995804, nullptr},
      {"no feedback", 0.0, 0.0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    char second[200];
    // 17 significant digits bring a double back unchanged, so printing cannot push a pole across
    // the circle. The tested pair goes in as the second and third value of the section.
    std::snprintf(second, sizeof second, "0.5\n%.17g\n%.17g\n1\n2\n1\n", c.c1, c.c2);
    const std::string content = std::string("2\nh\n1\n0.5\n0.25\n1\n0\n0\n\n") + second;
    std::vector<IirSection> s;
    std::string reason;
    const Status load = LoadIirSections(Write(kIirFileName, content), s);
    reason = load.reason;
    if (c.reason == nullptr) {
      EXPECT_TRUE(load.ok()) << reason;
      EXPECT_EQ(s.size(), 2u);
      continue;
    }
    EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed);
    EXPECT_EQ(reason, c.reason);
    // Nothing is handed over in part: the valid first section is not delivered either.
    EXPECT_TRUE(s.empty());
  }
}

// ------------------------------------------------------ NoiseShapingCoeff.dat

TEST_F(CoefficientFilesTest, NoiseShapingSecondSectionIsStoredReversed) {
  // The count is followed by that many values, a line with a bare 0, and the same number again.
  // The second group is stored back to front: 0.1, 0.2, 0.3 in the file become d = {0.3, 0.2,
  // 0.1}. One more bare 0 at the end is optional, with or without its line end, and in the CR LF
  // form the separator must be recognised despite its CR.
  std::string content = "3\n0.5\n-0.25\n0.125\n0\n0.1\n0.2\n0.3\n";
  for (const std::string& c : {content, ToCrLf(content), content + "0\n", content + "0",
                               content.substr(0, content.size() - 1)}) {
    NoiseShapingCoeffs k;
    ASSERT_TRUE(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, c), k).ok());
    EXPECT_EQ(k.order, 3u);
    EXPECT_EQ(k.n, (std::vector<double>{0.5, -0.25, 0.125}));
    EXPECT_EQ(k.d, (std::vector<double>{0.3, 0.2, 0.1}));
  }
}

// The separator is told by its text and not by its value. The first five lines after the count all
// mean zero yet fill the five places of the first section; only the sixth, a bare 0, ends it.
TEST_F(CoefficientFilesTest, NoiseShapingOnlyTheBareDigitZeroSeparates) {
  // "0.0", " 0", "-0", "00" and "0e0" are all values.
  std::string content = "5\n0.0\n 0\n-0\n00\n0e0\n0\n0.05\n0.04\n0.03\n0.02\n0.01\n";
  NoiseShapingCoeffs k;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, content), k).ok());
  EXPECT_EQ(k.n, (std::vector<double>{0, 0, 0, 0, 0}));
  EXPECT_EQ(k.d, (std::vector<double>{0.01, 0.02, 0.03, 0.04, 0.05}));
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
      {"largest count", "256\n1\n0\n1\n"},
  };
  for (auto& c : cases) {
    NoiseShapingCoeffs k;
    k.order = 9;
    const Status load = LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, c.content), k);
    const std::string& reason = load.reason;
    EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed)
        << c.what;
    // The counts are judged before stability. In the case with two values after the final
    // separator, the single denominator value 2 would mean a pole at 2, yet no stability reason is
    // given.
    EXPECT_EQ(reason, "") << c.what;  // refused by the count rules, not the values
    EXPECT_EQ(k.order, 9u) << c.what;
  }
  NoiseShapingCoeffs k;
  EXPECT_EQ(LoadNoiseShapingCoeffs(dir_ + "/absent.dat", k).code, StatusCode::kCoefficientNotOpened);
}

// One more line may follow the final separator: the limit, a single finite number above zero.
// Without that line the limit is infinity, that is, none. Zero, negative numbers, anything that is
// not one finite number and a further line, even an empty one, make the whole file malformed.
TEST_F(CoefficientFilesTest, NoiseShapingLimitLineAfterTheFinalSeparator) {
  const std::string body = "2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n";
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* tail;  // what follows the final "0"
    // Zero can mark refusal in this table because a limit of 0 is itself refused, so no accepted
    // case needs it.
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
      // Converted after the tail is added, so the limit line has a CR to cope with as well.
      if (crlf) content = ToCrLf(content);
      SCOPED_TRACE(std::string("tail \"") + c.tail + (crlf ? "\" CR LF" : "\""));
      NoiseShapingCoeffs k;
      // Serves both outcomes: a refusal must leave 42 in place, and a file without a limit line
      // must replace it with infinity and not keep what the record held before.
      k.limit = 42.0;
      const Status status = LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, content), k);
      if (c.limit == 0) {
        EXPECT_EQ(status.code, StatusCode::kCoefficientMalformed);
        EXPECT_EQ(k.limit, 42.0);
        continue;
      }
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(k.limit, c.limit);
      // Shows that the limit line was not taken for a coefficient of either section.
      EXPECT_EQ(k.n, (std::vector<double>{0.5, -0.25}));
      EXPECT_EQ(k.d, (std::vector<double>{0.2, 0.1}));
    }
  }
  // A limit needs the final separator before it: without one it is a
  // value too many in the second section.
  NoiseShapingCoeffs k;
  EXPECT_EQ(LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, "2\n0.5\n-0.25\n0\n0.1\n0.2\n0.7\n"), k).code, StatusCode::kCoefficientMalformed);
}

// The step-down test against known poles: denominators multiplied out from
// random poles (conjugate pairs and real ones, orders 1 to 16) are
// accepted exactly when the largest pole lies inside the unit circle.
// Radii within 0.2 % of 1 are left out (the product's rounding).
TEST(NoiseShapingStability, StepDownMatchesThePoles) {
  // The fixed seed repeats the same draws on every run, so the trial number in a failure message
  // is enough to find the case again.
  std::mt19937 random(20241220);
  std::uniform_real_distribution<double> radius(0.05, 1.08), angle(0.0, M_PI);
  std::uniform_int_distribution<int> order(1, 16);
  int stable = 0, unstable = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const int m = order(random);
    std::vector<std::complex<double>> poles;
    double largest = 0;
    while (int(poles.size()) < m) {
      double r = radius(random);
      if (std::fabs(r - 1.0) < 0.002) continue;
      // A conjugate pair needs two free places, otherwise the order would exceed m. When there is
      // room, an angle above 0.8 picks a pair in roughly three draws out of four.
      const bool pair = int(poles.size()) + 2 <= m && angle(random) > 0.8;
      // A pole without a partner must be real, so its angle is 0 or pi; any other would give
      // complex coefficients.
      const double a = pair ? angle(random) : (angle(random) > M_PI / 2 ? M_PI : 0.0);
      poles.push_back(std::polar(r, a));
      if (pair) poles.push_back(std::polar(r, -a));
      largest = std::max(largest, r);
    }
    // prod (1 - p z^-1) = 1 - sum d[i] z^-(i+1).
    std::vector<std::complex<double>> a = {1.0};
    // Multiplies the polynomial by (1 - p z^-1) for one pole at a time. For poles 0.5 and -0.5,
    // {1} becomes {1, -0.5} and then {1, 0, -0.25}, which makes d = {0, 0.25}.
    for (const auto& p : poles) {
      std::vector<std::complex<double>> next(a.size() + 1, 0.0);
      for (size_t i = 0; i < a.size(); ++i) {
        next[i] += a[i];
        next[i + 1] -= p * a[i];
      }
      a = next;
    }
    std::vector<double> d(static_cast<size_t>(m));
    // Drops the leading 1 and flips the signs to match the form 1 - sum d. Taking the real part
    // loses only rounding, since complex poles come in conjugate pairs.
    for (int i = 0; i < m; ++i) d[size_t(i)] = -a[size_t(i) + 1].real();
    const ReflectionCheck check = FirstReflectionOutside(d);
    // A degree of 0 means that no reflection coefficient reached magnitude 1, which must agree
    // with all poles lying inside the circle.
    ASSERT_EQ(check.degree == 0, largest < 1.0) << "trial " << trial << " order " << m
                                                << " largest pole " << largest;
    (largest < 1.0 ? stable : unstable)++;
  }
  EXPECT_GT(stable, 300);
  EXPECT_GT(unstable, 300);
  EXPECT_EQ(FirstReflectionOutside({}).degree, 0u);  // order 0: no poles
}

// Poles at radius 1.007 (the case that gave status 0 and a ruined file),
// on the circle, and just inside: the file says which step-down failed.
TEST_F(CoefficientFilesTest, NoiseShapingDenominatorMustHaveItsPolesInside) {
  // A conjugate pair at radius r and angle t: d = {2 r cos t, -r^2}.
  auto pair = [](double r, double t) {
    return std::vector<double>{2 * r * std::cos(t), -r * r};
  };
  const std::vector<double> outside = pair(1.007, 0.3);
  const std::vector<double> inside = pair(0.995, 0.3);
  std::vector<double> fourth;  // the outside pair times a pair at 0.5
  {
    // The entries of d are the negated coefficients of this product, which explains the signs: the
    // z^-2 term of the product is -o2 - q2 + o1 q1, so d[1] is o2 + q2 - o1 q1.
    const std::vector<double> q = pair(0.5, 1.2);
    // (1 - o1 z^-1 - o2 z^-2)(1 - q1 z^-1 - q2 z^-2)
    fourth = {outside[0] + q[0], outside[1] + q[1] - outside[0] * q[0],
              -(outside[0] * q[1] + outside[1] * q[0]), -outside[1] * q[1]};
  }
  struct {
    const char* what;
    std::vector<double> d;
    bool accepted;
    // The degree at which the step-down first meets a coefficient of magnitude 1 or more, 0 if it
    // never does. In the order 4 case the last coefficient is only about -0.2535 (1.014049 x
    // 0.25), so degree 4 passes and the outside pair shows only at degree 2.
    uint32_t degree;
  } cases[] = {
      {"pair at 1.007", outside, false, 2},
      {"pair at 0.995", inside, true, 0},
      {"order 4, one pair at 1.007", fourth, false, 2},
      {"real pole at 1", {1.0}, false, 1},
      {"real pole at -1.2", {-1.2}, false, 1},
      {"real pole at 0.9", {0.9}, true, 0},
      {"no feedback", {0.0, 0.0, 0.0}, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = std::to_string(c.d.size()) + "\n";
    for (size_t i = 0; i < c.d.size(); ++i) content += "0.5\n";
    content += "0\n";
    // Large enough for any double: %.17g writes at most 24 characters, and the LF and the
    // terminating NUL come on top.
    char line[40];
    for (size_t i = c.d.size(); i-- > 0;) {  // d[M-1] first
      // A bare "0" would be the separator.
      std::snprintf(line, sizeof line, c.d[i] == 0 ? "0.0\n" : "%.17g\n", c.d[i]);
      content += line;
    }
    NoiseShapingCoeffs k;
    std::string reason;
    const Status load = LoadNoiseShapingCoeffs(Write(kNoiseShapingFileName, content), k);
    reason = load.reason;
    const ReflectionCheck check = FirstReflectionOutside(c.d);
    EXPECT_EQ(check.degree, c.degree);
    if (c.accepted) {
      EXPECT_TRUE(load.ok()) << reason;
      continue;
    }
    EXPECT_EQ(load.code, StatusCode::kCoefficientMalformed);
    // The bound includes 1 itself: the real pole at 1 gives a reflection coefficient of magnitude
    // exactly 1 and is refused.
    EXPECT_GE(std::fabs(check.k), 1.0);
    char expected[200];
    // The reason is rebuilt from the direct check of the same coefficients, so the loader has to
    // report the same degree and value after its round trip through text and reversal. The value
    // carries the opposite sign of the last coefficient: for the pair at 1.007, d[1] is -1.014049
    // and the reason shows 1.01405.
    std::snprintf(expected, sizeof expected,
                  "分母の極が単位円の内側にありません (次数%uの反射係数 %.6g、絶対値は1未満が必要です)",
                  c.degree, check.k);
    EXPECT_EQ(reason, expected);
    EXPECT_EQ(k.order, 0u);
  }
  // The pair at 1.007: its last coefficient is -r^2 = -1.014049.
  EXPECT_NEAR(FirstReflectionOutside(outside).k, 1.007 * 1.007, 1e-12);
}

// ------------------------------------------------------------ where to look

TEST(CoefficientPaths, FileNamesJoinTheCoefficientFolder) {
  // A slash is added only where the folder does not already end in one, so "/" gives
  // "/FIRFilter.dat" and not two slashes. An empty folder means the current one, the same as ".".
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
    EXPECT_EQ(CoefficientPathIn(c.folder, kFirFileName), c.path) << c.folder;
  }
  // The number in the name is the DSD multiple, not the position in the enum: DSD64 is index 2
  // there but 64 here.
  EXPECT_EQ(PerRateNoiseShapingFileName(16), "NoiseShapingCoeff_DSD16.dat");
  EXPECT_EQ(PerRateNoiseShapingFileName(64), "NoiseShapingCoeff_DSD64.dat");
  EXPECT_EQ(PerRateNoiseShapingFileName(2048), "NoiseShapingCoeff_DSD2048.dat");
}

TEST_F(CoefficientFilesTest, PerRateNoiseShapingFileTakesPrecedence) {
  const std::string good = "1\n0.5\n0\n0.25\n";
  const std::string common = Write(kNoiseShapingFileName, good);
  DsdRate rate = DsdRate::kDsd16;

  // Only the common file: every rate reads it.
  for (int index = 0; index < kDsdRateCount; ++index) {
    EXPECT_EQ(NoiseShapingPathFor(dir_, DsdRate(index)), common) << index;
  }

  // A per-rate file for DSD64 (index 2) serves DSD64 only.
  const std::string dsd64 = Write("NoiseShapingCoeff_DSD64.dat", "2\n0.1\n0.2\n0\n0.3\n0.4\n");
  for (int index = 0; index < kDsdRateCount; ++index) {
    EXPECT_EQ(NoiseShapingPathFor(dir_, DsdRate(index)), index == 2 ? dsd64 : common) << index;
  }
  rate = DsdRate::kDsd64;
  NoiseShapingCoeffs k;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(NoiseShapingPathFor(dir_, rate), k).ok());
  // The DSD64 file has order 2 and the common one order 1, so the order tells which of them was
  // read.
  EXPECT_EQ(k.order, 2u);

  // A malformed per-rate file is still the one read, and is refused.
  const std::string dsd2048 = Write("NoiseShapingCoeff_DSD2048.dat", "2\n0.1\n0\n0.3\n");
  rate = DsdRate::kDsd2048;
  EXPECT_EQ(NoiseShapingPathFor(dir_, rate), dsd2048);
  EXPECT_EQ(LoadNoiseShapingCoeffs(NoiseShapingPathFor(dir_, rate), k).code,
            StatusCode::kCoefficientMalformed);

  // Neither file: the common path, which then fails to open.
  fs::remove(common);
  // DSD16 is used because DSD64 and DSD2048 still have files of their own from the steps above and
  // would not fall back to the common path.
  rate = DsdRate::kDsd16;
  EXPECT_EQ(NoiseShapingPathFor(dir_, rate), common);
  EXPECT_EQ(LoadNoiseShapingCoeffs(NoiseShapingPathFor(dir_, rate), k).code,
            StatusCode::kCoefficientNotOpened);
}

// The check before a job: every file the settings will read, in the order
// the stages read them; the first missing or unusable one is reported with
// its path, and its message names it.
TEST_F(CoefficientFilesTest, CheckNamesTheFirstFileTheSettingsCannotUse) {
  const std::string data = TOLVANE_TEST_DATA_DIR "/coeffs/";
  // Order 13 is one above what low precision allows. The zeros are written as 0.0 because a bare 0
  // would end the first section at once.
  std::string orderThirteen = "13\n";
  for (int i = 0; i < 13; ++i) orderThirteen += "0.0\n";
  orderThirteen += "0\n";
  for (int i = 0; i < 13; ++i) orderThirteen += "0.0\n";
  const std::string perRate16 = "NoiseShapingCoeff_DSD16.dat";
  struct Case {
    const char* what;
    std::vector<std::string> copied;  // from the test set
    std::string extraFile;            // written with extraText
    std::string extraText;
    DsdRate rate;
    Precision precision;
    StatusCode code;
    std::string named;  // file name the status names
    // When empty, the status must carry no reason either, and the message then consists of its
    // first line alone.
    std::string reason;
  };
  // Cases with two faults pin down the order of reading: FIR, then IIR, then noise shaping. In the
  // last one IIRFilter_2.dat is malformed and the noise-shaping file is absent, and the IIR file
  // is the one reported. Each step doubles the rate, so DSD16 runs 4 steps (2^4 = 16), DSD32 runs
  // 5 and DSD2048 runs 11; a per-step file matters only if its number is within that range.
  const Case cases[] = {
      {"empty folder", {}, "", "", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kCoefficientNotOpened, kFirFileName, ""},
      {"high needs no IIR file", {kFirFileName, kNoiseShapingFileName}, "", "", DsdRate::kDsd16,
       Precision::kHigh, StatusCode::kOk, "", ""},
      {"low needs the IIR file", {kFirFileName, kNoiseShapingFileName}, "", "", DsdRate::kDsd16,
       Precision::kLow, StatusCode::kCoefficientNotOpened, kIirFileName, ""},
      {"no noise-shaping file", {kFirFileName, kIirFileName}, "", "", DsdRate::kDsd16,
       Precision::kLow, StatusCode::kCoefficientNotOpened, kNoiseShapingFileName, ""},
      {"per-rate file of the chosen rate", {kFirFileName, kIirFileName}, perRate16,
       "2\n2.0\n-1.0\n0\n0.0\n0.0\n", DsdRate::kDsd16, Precision::kLow, StatusCode::kOk, "", ""},
      {"per-rate file of another rate only", {kFirFileName, kIirFileName}, perRate16,
       "2\n2.0\n-1.0\n0\n0.0\n0.0\n", DsdRate::kDsd32, Precision::kLow,
       StatusCode::kCoefficientNotOpened, kNoiseShapingFileName, ""},
      {"malformed per-rate file is not replaced by the common one",
       {kFirFileName, kIirFileName, kNoiseShapingFileName}, perRate16, "3\n0.5\n0\n0.1\n",
       DsdRate::kDsd16, Precision::kLow, StatusCode::kCoefficientMalformed, perRate16, ""},
      {"even tap count", {kIirFileName, kNoiseShapingFileName}, kFirFileName, "2\n0.5\n0.5\n",
       DsdRate::kDsd16, Precision::kLow, StatusCode::kCoefficientMalformed, kFirFileName, ""},
      {"malformed IIR file, low", {kFirFileName, kNoiseShapingFileName}, kIirFileName,
       "1\nh\n1\n2\n", DsdRate::kDsd16, Precision::kLow, StatusCode::kCoefficientMalformed,
       kIirFileName, ""},
      {"malformed IIR file, high reads none", {kFirFileName, kNoiseShapingFileName},
       kIirFileName, "1\nh\n1\n2\n", DsdRate::kDsd16, Precision::kHigh, StatusCode::kOk, "", ""},
      {"order above 12 in low precision", {kFirFileName, kIirFileName}, kNoiseShapingFileName,
       orderThirteen, DsdRate::kDsd16, Precision::kLow, StatusCode::kCoefficientMalformed,
       kNoiseShapingFileName, "低精度では次数は12までです"},
      {"order above 12 in high precision", {kFirFileName}, kNoiseShapingFileName, orderThirteen,
       DsdRate::kDsd16, Precision::kHigh, StatusCode::kOk, "", ""},
      {"a NaN tap", {kIirFileName, kNoiseShapingFileName}, kFirFileName, "3\n0.25\nnan\n0.25\n",
       DsdRate::kDsd16, Precision::kHigh, StatusCode::kCoefficientMalformed, kFirFileName,
       "3行目の値「nan」は有限の数ではありません"},
      {"a tap written as text", {kIirFileName, kNoiseShapingFileName}, kFirFileName,
       "3\n0.25\nhalf\n0.25\n", DsdRate::kDsd16, Precision::kLow,
       StatusCode::kCoefficientMalformed, kFirFileName, "3行目「half」は数値ではありません"},
      {"an unstable IIR section, low", {kFirFileName, kNoiseShapingFileName}, kIirFileName,
       "1\nh\n1\n0\n1.5\n1\n0\n0\n", DsdRate::kDsd16, Precision::kLow,
       StatusCode::kCoefficientMalformed, kIirFileName,
       "1番目のセクションの極が単位円の内側にありません (極の大きさ 1.22474)"},
      {"an unstable IIR section, high reads none", {kFirFileName, kNoiseShapingFileName},
       kIirFileName, "1\nh\n1\n0\n1.5\n1\n0\n0\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kOk, "", ""},
      {"an unstable per-rate denominator", {kFirFileName, kNoiseShapingFileName}, perRate16,
       "1\n0.5\n0\n1.25\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kCoefficientMalformed, perRate16,
       "分母の極が単位円の内側にありません (次数1の反射係数 -1.25、絶対値は1未満が必要です)"},
      {"an empty value line in the noise-shaping file", {kFirFileName}, kNoiseShapingFileName,
       "2\n2\n\n0\n0\n0\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kCoefficientMalformed, kNoiseShapingFileName, "3行目が空です (数値が必要です)"},
      // Per-step files: those of the precision, for the steps the rate runs
      // (DSD16 from 44.1 kHz: steps 1 to 4, step 1 on the common file).
      {"an even tap count in a per-step FIR file", {kFirFileName, kNoiseShapingFileName},
       "FIRFilter_4.dat", "2\n0.5\n0.5\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kCoefficientMalformed, "FIRFilter_4.dat", ""},
      {"a NaN tap in a per-step FIR file", {kFirFileName, kNoiseShapingFileName},
       "FIRFilter_2.dat", "3\n0.25\nnan\n0.25\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kCoefficientMalformed, "FIRFilter_2.dat",
       "3行目の値「nan」は有限の数ではありません"},
      {"a per-step FIR file of a step the rate does not run", {kFirFileName, kNoiseShapingFileName},
       "FIRFilter_5.dat", "2\n0.5\n0.5\n", DsdRate::kDsd16, Precision::kHigh, StatusCode::kOk,
       "", ""},
      {"the same step at a rate that runs it", {kFirFileName, kNoiseShapingFileName},
       "FIRFilter_5.dat", "2\n0.5\n0.5\n", DsdRate::kDsd32, Precision::kHigh,
       StatusCode::kCoefficientMalformed, "FIRFilter_5.dat", ""},
      {"FIRFilter_1.dat is never read", {kFirFileName, kNoiseShapingFileName},
       "FIRFilter_1.dat", "2\n0.5\n0.5\n", DsdRate::kDsd2048, Precision::kHigh,
       StatusCode::kOk, "", ""},
      {"a per-step FIR file, low reads none", {kFirFileName, kIirFileName, kNoiseShapingFileName},
       "FIRFilter_2.dat", "2\n0.5\n0.5\n", DsdRate::kDsd16, Precision::kLow, StatusCode::kOk,
       "", ""},
      {"an unstable section in a per-step IIR file",
       {kFirFileName, kIirFileName, kNoiseShapingFileName}, "IIRFilter_11.dat",
       "1\nh\n1\n0\n1.5\n1\n0\n0\n", DsdRate::kDsd2048, Precision::kLow,
       StatusCode::kCoefficientMalformed, "IIRFilter_11.dat",
       "1番目のセクションの極が単位円の内側にありません (極の大きさ 1.22474)"},
      {"a per-step IIR file, high reads none", {kFirFileName, kNoiseShapingFileName},
       "IIRFilter_3.dat", "1\nh\n1\n0\n1.5\n1\n0\n0\n", DsdRate::kDsd16, Precision::kHigh,
       StatusCode::kOk, "", ""},
      {"a per-step IIR file read before the noise-shaping file", {kFirFileName, kIirFileName},
       "IIRFilter_2.dat", "2\nh\n1\n0\n0\n1\n0\n0\n", DsdRate::kDsd16, Precision::kLow,
       StatusCode::kCoefficientMalformed, "IIRFilter_2.dat", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a folder of its own, set0, set1 and so on. Otherwise a per-rate or per-step
    // file of one case would still be found by the next.
    const std::string folder = dir_ + "/set" + std::to_string(n++);
    fs::create_directories(folder);
    for (const std::string& f : c.copied) fs::copy_file(data + f, folder + "/" + f);
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the check opens it.
    if (!c.extraFile.empty()) std::ofstream(folder + "/" + c.extraFile) << c.extraText;

    const Status s = CheckCoefficientFiles(folder, c.rate, c.precision);
    EXPECT_EQ(s.code, c.code) << s;
    if (c.code == StatusCode::kOk) continue;
    const std::string path = folder + "/" + c.named;
    EXPECT_EQ(s.path, path);
    EXPECT_EQ(s.reason, c.reason);
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(m.caption, "係数ファイル読み込み失敗");
    // The status code alone selects this wording; a reason, if there is one, follows on a second
    // line.
    const std::string said = c.code == StatusCode::kCoefficientNotOpened
                                 ? "を開けませんでした"
                                 : "の形式が正しくありません";
    EXPECT_EQ(m.text, path + said + (c.reason.empty() ? "" : "\n" + c.reason));
  }
}

// The shipped set and the test set pass every check: each file of both
// folders loads, and every rate and precision's check is ok.
TEST_F(CoefficientFilesTest, ShippedAndTestCoefficientSetsLoad) {
  for (const std::string& folder :
       {std::string(TOLVANE_SOURCE_DIR "/coefficients"), std::string(TOLVANE_TEST_DATA_DIR "/coeffs")}) {
    SCOPED_TRACE(folder);
    // Stops here with a plain failure if the folder is wrong, before the directory iterator below
    // throws on it.
    ASSERT_TRUE(fs::exists(folder + "/" + kFirFileName));
    FirTaps taps;
    EXPECT_TRUE(LoadFirTaps(folder + "/" + kFirFileName, taps));
    EXPECT_EQ(taps.h.size(), taps.count);
    std::vector<IirSection> sections;
    const Status iir = LoadIirSections(folder + "/" + kIirFileName, sections);
    EXPECT_TRUE(iir) << iir;
    EXPECT_FALSE(sections.empty());
    int shapingFiles = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      // rfind with position 0 can match only at the start, so this is a prefix test. It lets
      // through the common noise-shaping file and the per-rate ones alike.
      if (name.rfind("NoiseShapingCoeff", 0) != 0) continue;
      NoiseShapingCoeffs k;
      const Status s = LoadNoiseShapingCoeffs(e.path(), k);
      EXPECT_TRUE(s) << s;
      EXPECT_EQ(k.n.size(), k.order);
      ++shapingFiles;
    }
    // A loop that matched no file would pass without testing anything, so at least one must have
    // been loaded.
    EXPECT_GE(shapingFiles, 1);
    // The loads above go file by file. This pass adds what only the check applies: the order limit
    // of low precision and any per-step files a rate would use.
    for (int index = 0; index < kDsdRateCount; ++index)
      for (Precision p : {Precision::kHigh, Precision::kLow}) {
        const Status s = CheckCoefficientFiles(folder, DsdRate(index), p);
        EXPECT_TRUE(s) << index << " " << s;
      }
  }
}

}  // namespace
}  // namespace tolvane

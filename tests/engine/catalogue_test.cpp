// The text catalogue: every table sound (both languages, the same
// placeholders, unique ids), formatting with arguments, the language a
// locale gives, and a message rendered in either language.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_texts.h"
#include "engine/common/catalogue.h"
#include "engine/common/status.h"
#include "engine/common/texts.h"
#include "resources/texts.h"
#include "tools/analyze_texts.h"

namespace tolvane {
namespace {

std::vector<const TextEntry*> AllEntries() {
  std::vector<const TextEntry*> all;
  for (const TextEntry* e : text::kEngineTexts) all.push_back(e);
  for (const TextEntry* e : cli::text::kCliTexts) all.push_back(e);
  for (const TextEntry* e : ui::text::kWindowTexts) all.push_back(e);
  for (const TextEntry* e : analyze::text::kAnalyzeTexts) all.push_back(e);
  return all;
}

TEST(Catalogue, EveryEntryOfEveryTableHasBothTextsWithTheSamePlaceholders) {
  const std::vector<const TextEntry*> all = AllEntries();
  EXPECT_GT(all.size(), 100u);
  // One check over all tables at once also finds an id used in two.
  const std::vector<std::string> faults = CheckTextTable(all);
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
}

TEST(Catalogue, TheCheckFindsEachKindOfFault) {
  static constexpr TextEntry kGood{"kGood", "{1}は{2}です", "{2} is {1}"};
  static constexpr TextEntry kNoEnglish{"kNoEnglish", "日本語", ""};
  static constexpr TextEntry kNoJapanese{"kNoJapanese", nullptr, "English"};
  static constexpr TextEntry kOtherPlaceholders{"kOtherPlaceholders", "{1}と{2}", "{1} and {3}"};
  static constexpr TextEntry kLostPlaceholder{"kLostPlaceholder", "{1}がありません", "Missing"};
  static constexpr TextEntry kGoodAgain{"kGood", "別", "other"};
  const TextEntry* table[] = {&kGood, &kNoEnglish, &kNoJapanese, &kOtherPlaceholders,
                              &kLostPlaceholder, &kGoodAgain};
  const std::vector<std::string> faults = CheckTextTable(table);
  const std::vector<std::string> expected = {
      "kNoEnglish: no English text",
      "kNoJapanese: no Japanese text",
      "kOtherPlaceholders: the two texts use different placeholders",
      "kLostPlaceholder: the two texts use different placeholders",
      "kGood: id missing or repeated",
  };
  EXPECT_EQ(faults, expected);
}

TEST(Catalogue, FormattingWithArguments) {
  struct Case {
    const char* pattern;
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {"{1}をDSD変換中", {"/a/b.wav"}, "/a/b.wavをDSD変換中"},
      {"{2} of {1} frames", {"100", "42"}, "42 of 100 frames"},
      {"{1}{1}", {"ab"}, "abab"},
      {"no placeholders", {"x"}, "no placeholders"},
      {"{1} and {2}", {"one"}, "one and {2}"},       // no argument: kept as written
      {"{0} {x} {} {1", {"a"}, "{0} {x} {} {1"},     // not placeholders
      {"{10}", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten"},
      {"{1}", {"{2}"}, "{2}"},  // an argument is not formatted again
      {"", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatPattern(c.pattern, c.args), c.expected) << c.pattern;

  EXPECT_EQ(Tr(Language::kJapanese, text::kDone, 3), "3件の処理を実行しました");
  EXPECT_EQ(Tr(Language::kEnglish, text::kDone, 3), "3 file(s) processed");
  EXPECT_EQ(Tr(Language::kJapanese, text::kReasonShort, uint64_t{100}, uint64_t{42}),
            "音声データが途中で終わっています (100フレーム中42フレーム)");
  EXPECT_EQ(Tr(Language::kEnglish, text::kReasonShort, uint64_t{100}, uint64_t{42}),
            "The audio data ends early (42 of 100 frames)");
  // Numbers are written alike in both languages.
  EXPECT_EQ(Tr(Language::kEnglish, text::kReasonRate, -12345678901LL),
            "-12345678901 Hz is not a supported sampling rate");
  EXPECT_EQ(FormatMegabytes(0), "0 MB");
  EXPECT_EQ(FormatMegabytes(1), "1 MB");
  EXPECT_EQ(FormatMegabytes(3u << 20), "3 MB");
  EXPECT_EQ(FormatMegabytes((3u << 20) + 1), "4 MB");
  EXPECT_EQ(FormatClock(-5), "0:00");
  EXPECT_EQ(FormatClock(65.4), "1:05");
  EXPECT_EQ(FormatClock(3723), "1:02:03");
}

TEST(Catalogue, ATextKeepsItsArgumentsUntilItIsShown) {
  const Text t(text::kReasonNoSpaceNeeded, FormatMegabytes(5u << 20), FormatMegabytes(1u << 20));
  EXPECT_EQ(t.In(Language::kJapanese), "ディスクの空き容量が足りません (必要 5 MB, 空き 1 MB)");
  EXPECT_EQ(t.In(Language::kEnglish), "Not enough free disk space (5 MB needed, 1 MB free)");
  EXPECT_EQ(Verbatim("Input/output error").In(Language::kJapanese), "Input/output error");
  // A reason inside a reason is shown in the same language.
  static constexpr TextEntry kOuter{"kOuter", "{1}行目: {2}: {3}", "Line {1}: {2}: {3}"};
  const Text nested(kOuter, 3, "/a/b.flac", Text(text::kReasonNotFound));
  EXPECT_EQ(nested.In(Language::kJapanese), "3行目: /a/b.flac: ファイルが存在しません");
  EXPECT_EQ(nested.In(Language::kEnglish), "Line 3: /a/b.flac: The file does not exist");
  EXPECT_TRUE(Text().empty());
  EXPECT_EQ(Text().In(Language::kEnglish), "");
}

// The status a stage reports is shown in the driver's language; the
// Japanese wording stays the specified one.
TEST(Catalogue, MessagesInBothLanguages) {
  const Status missing = Failure(StatusCode::kSourceRefused, "/m/a.wav", text::kReasonNotFound);
  EXPECT_EQ(missing.reason, "ファイルが存在しません");
  const UserMessage ja = MessageFor(missing, Language::kJapanese);
  EXPECT_EQ(ja.text, "/m/a.wavはwavファイルではありません\nファイルが存在しません");
  EXPECT_EQ(ja.caption, "wavファイル読み込み失敗");
  EXPECT_EQ(MessageFor(missing).text, ja.text);  // Japanese unless asked otherwise
  const UserMessage en = MessageFor(missing, Language::kEnglish);
  EXPECT_EQ(en.text, "/m/a.wav is not a WAV file\nThe file does not exist");
  EXPECT_EQ(en.caption, "WAV file not read");

  const Status full = Failure(StatusCode::kWriteFailed, "/o/x.dff", ErrnoReason(ENOSPC));
  EXPECT_EQ(MessageFor(full, Language::kJapanese).text,
            "/o/x.dffに書き込めませんでした\nディスクの空き容量が足りません");
  EXPECT_EQ(MessageFor(full, Language::kEnglish).text,
            "Could not write /o/x.dff\nNot enough free disk space");
  EXPECT_EQ(MessageFor(full, Language::kEnglish).caption, "DSDIFF file not written");

  // A reason given only as words is still shown.
  Status byHand = Failure(StatusCode::kWriteFailed, "/o/y.dff");
  byHand.reason = "Input/output error";
  EXPECT_EQ(MessageFor(byHand, Language::kEnglish).text, "Could not write /o/y.dff\nInput/output error");

  const Status coefficient = Failure(StatusCode::kCoefficientNotOpened, "./FIRFilter.dat");
  EXPECT_EQ(MessageFor(coefficient, Language::kJapanese).text, "./FIRFilter.datを開けませんでした");
  EXPECT_EQ(MessageFor(coefficient, Language::kEnglish).text, "Could not open ./FIRFilter.dat");
}

// The locale decides; TOLVANE_LANG overrides.
TEST(Catalogue, LanguageFromTheLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    Language expected;
  };
  const Case cases[] = {
      {{}, Language::kJapanese},
      {{{"LANG", "C"}}, Language::kJapanese},
      {{{"LANG", "POSIX"}}, Language::kJapanese},
      {{{"LANG", "C.UTF-8"}}, Language::kJapanese},
      {{{"LANG", "ja_JP.UTF-8"}}, Language::kJapanese},
      {{{"LANG", "ja"}}, Language::kJapanese},
      {{{"LANG", "en_US.UTF-8"}}, Language::kEnglish},
      {{{"LANG", "de_DE.UTF-8"}}, Language::kEnglish},  // any other language
      {{{"LANG", ""}}, Language::kJapanese},
      // LC_ALL before LC_MESSAGES before LANG.
      {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, Language::kJapanese},
      {{{"LC_ALL", "en_GB.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, Language::kEnglish},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}, Language::kEnglish},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Language::kJapanese},
      // LANGUAGE's first entry names the language of a locale that has one.
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ja:en"}}, Language::kJapanese},
      {{{"LANG", "ja_JP.UTF-8"}, {"LANGUAGE", "fr:ja"}}, Language::kEnglish},
      {{{"LANG", "ja_JP.UTF-8"}, {"LANGUAGE", ""}}, Language::kJapanese},
      // ... but not of the C locale, as gettext has it.
      {{{"LANG", "C"}, {"LANGUAGE", "en"}}, Language::kJapanese},
      // TOLVANE_LANG decides when it says ja or en.
      {{{"LANG", "C"}, {"TOLVANE_LANG", "en"}}, Language::kEnglish},
      {{{"LANG", "en_US.UTF-8"}, {"TOLVANE_LANG", "ja"}}, Language::kJapanese},
      {{{"LANG", "en_US.UTF-8"}, {"TOLVANE_LANG", "xx"}}, Language::kEnglish},
  };
  for (const Case& c : cases) {
    static const std::map<std::string, std::string>* current = nullptr;
    current = &c.env;
    const Language got = LanguageFromEnvironment([](const char* name) -> const char* {
      const auto it = current->find(name);
      return it == current->end() ? nullptr : it->second.c_str();
    });
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(got, c.expected) << described;
  }
}

// Every text of the window's forms is an entry of the window's table, so
// the translation the build writes from the table covers the forms.
TEST(Catalogue, EveryFormTextIsInTheWindowTable) {
  std::set<std::string> japanese;
  for (const TextEntry* e : ui::text::kWindowTexts) japanese.insert(e->ja);
  for (const char* form : {"main_window.ui", "progress_window.ui"}) {
    std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/resources/" + form);
    ASSERT_TRUE(in) << form;
    std::stringstream content;
    content << in.rdbuf();
    const std::string xml = content.str();
    const std::regex string("<string>([^<]*)</string>");
    int found = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), string); it != std::sregex_iterator();
         ++it) {
      const std::string text = (*it)[1];
      // Rate and format names are the same in every language.
      if (std::regex_match(text, std::regex("DSD[0-9]+|DSDIFF|DSF"))) continue;
      ++found;
      EXPECT_TRUE(japanese.count(text)) << form << ": " << text;
    }
    EXPECT_GT(found, 0) << form;
  }
}

}  // namespace
}  // namespace tolvane

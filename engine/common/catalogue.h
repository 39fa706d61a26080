// The text catalogue's machinery: every user-visible text is an entry with
// an id, its Japanese and its English wording, placeholders "{1}", "{2}", ...
// standing for the arguments. Each layer keeps its entries in one table:
// engine/common/texts.h (the engine's and what both drivers share),
// cli/cli_texts.h (the console), resources/texts.h (the window),
// tools/analyze_texts.h (the analyser).
//
// The language is chosen once by each program at start-up
// (LanguageFromEnvironment) and passed to whatever renders a text; nothing
// here holds a current language.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane {

enum class Language { kJapanese, kEnglish };

// Entries are referred to by address (Text keeps a pointer), so they are
// never copied.
struct TextEntry {
  constexpr TextEntry(const char* id_, const char* ja_, const char* en_)
      : id(id_), ja(ja_), en(en_) {}
  TextEntry(const TextEntry&) = delete;
  TextEntry& operator=(const TextEntry&) = delete;

  const char* id;  // the entry's name in its table, unique across tables
  const char* ja;
  const char* en;
};

// The wording of an entry in a language.
inline const char* Pick(const TextEntry& entry, Language language) {
  return language == Language::kEnglish ? entry.en : entry.ja;
}

// The pattern with "{n}" replaced by args[n - 1]. A placeholder without an
// argument stays as written; text between braces that is not a number is
// kept.
std::string FormatPattern(std::string_view pattern, std::span<const std::string> args);

// Arguments are strings or integers; numbers are written the same way in
// both languages (plain decimal, no grouping).
inline std::string TextArgument(std::string s) { return s; }
inline std::string TextArgument(const char* s) { return s; }
inline std::string TextArgument(std::string_view s) { return std::string(s); }
template <class N>
  requires std::is_integral_v<N>
std::string TextArgument(N n) {
  return std::to_string(n);
}

// The entry in a language, formatted with the arguments.
template <class... Args>
std::string Tr(Language language, const TextEntry& entry, const Args&... args) {
  const std::string list[] = {std::string(), TextArgument(args)...};
  return FormatPattern(Pick(entry, language), std::span<const std::string>(list).subspan(1));
}

// A text not yet rendered: which entry, with which arguments. What the
// engine reports carries these, so the driver shows them in its language.
// An argument may itself be a Text (a reason inside a reason), rendered in
// the same language.
class Text {
 public:
  Text() = default;
  template <class... Args>
  explicit Text(const TextEntry& entry, const Args&... args)
      : entry_(&entry), args_{MakeArgument(args)...} {}

  bool empty() const { return entry_ == nullptr; }
  const TextEntry* entry() const { return entry_; }
  std::string In(Language language) const {
    if (entry_ == nullptr) return std::string();
    std::vector<std::string> args;
    args.reserve(args_.size());
    for (const Argument& a : args_) args.push_back(a.nested ? a.nested->In(language) : a.text);
    return FormatPattern(Pick(*entry_, language), args);
  }

 private:
  struct Argument {
    std::string text;
    std::shared_ptr<const Text> nested;
  };
  static Argument MakeArgument(const Text& t) { return {{}, std::make_shared<const Text>(t)}; }
  template <class A>
  static Argument MakeArgument(const A& a) {
    return {TextArgument(a), nullptr};
  }

  const TextEntry* entry_ = nullptr;
  std::vector<Argument> args_;
};

// A text that is the same in every language: a library's or the system's
// own message, a path.
Text Verbatim(std::string text);

// The language of the user's locale, read through lookup (getenv in a
// program; a table in tests). TOLVANE_LANG=ja|en decides when set. Else the
// locale of messages (the first set of LC_ALL, LC_MESSAGES, LANG): unset, C
// or POSIX give Japanese, the specified behaviour of a default system;
// otherwise LANGUAGE's first entry, when set, names the language, else the
// locale does. Japanese for "ja...", English for any other language.
using EnvironmentLookup = const char* (*)(const char*);
Language LanguageFromEnvironment(EnvironmentLookup lookup);
Language LanguageFromEnvironment();  // the process's environment

// The placeholder numbers a pattern uses, ascending, each once.
std::vector<int> Placeholders(std::string_view pattern);

// What is wrong with a table: an entry without Japanese or English, an id
// given twice, the two wordings using different placeholders. One line per
// fault; empty when the table is sound.
std::vector<std::string> CheckTextTable(std::span<const TextEntry* const> table);

// Sizes and times written alike in both languages: "13 MB" (mebibytes,
// rounded up), "m:ss" (or "h:mm:ss" from an hour; negative counts as 0).
std::string FormatMegabytes(uint64_t bytes);
std::string FormatClock(double seconds);

}  // namespace tolvane

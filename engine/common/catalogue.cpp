/*
 * Fills numbered placeholders in text patterns, picks the display language from environment
 * variables, checks text tables and formats sizes and times. FormatPattern and Placeholders share
 * one placeholder parser, so what the table check counts as a placeholder is what rendering can
 * replace. No state is kept between calls; the environment is reached through a lookup function
 * the caller can supply.
 */
#include "engine/common/catalogue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace tolvane {
namespace {

constexpr TextEntry kVerbatimEntry{"kVerbatim", "{1}", "{1}"};

// "{12}" at pattern[at]: the number and the length of the placeholder, or
// 0 and 0.
std::pair<int, std::size_t> PlaceholderAt(std::string_view pattern, std::size_t at) {
  if (pattern[at] != '{') return {0, 0};
  std::size_t end = at + 1;
  int number = 0;
  while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9' && end - at <= 3) {
    number = number * 10 + (pattern[end] - '0');
    ++end;
  }
  // Zero is refused because FormatPattern indexes the arguments with number - 1. At most three
  // digits are read, so {1000} stops at its last digit and stays plain text.
  if (end == at + 1 || end >= pattern.size() || pattern[end] != '}' || number == 0) return {0, 0};
  return {number, end + 1 - at};
}

// The language a locale name such as "ja_JP.UTF-8" or "en" names; false
// for C and POSIX, which name none.
bool NamesJapanese(std::string_view locale) { return locale.substr(0, 2) == "ja"; }
// rfind at position 0 is a prefix test, so C.UTF-8 counts as naming no language too.
bool NamesNoLanguage(std::string_view locale) {
  return locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0;
}

}  // namespace

std::string FormatPattern(std::string_view pattern, std::span<const std::string> args) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const auto [number, length] = PlaceholderAt(pattern, i);
    if (length != 0 && std::size_t(number) <= args.size()) {
      // Inserted arguments are not scanned again: an argument that reads {2} comes out as {2}.
      out += args[number - 1];
      i += length;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// The text travels as an argument, not as the pattern, so braces in it survive unchanged.
Text Verbatim(std::string text) { return Text(kVerbatimEntry, std::move(text)); }

Language LanguageFromEnvironment(EnvironmentLookup lookup) {
  auto get = [&](const char* name) -> std::string_view {
    const char* value = lookup(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  const std::string_view forced = get("TOLVANE_LANG");
  if (forced == "ja") return Language::kJapanese;
  if (forced == "en") return Language::kEnglish;

  std::string_view locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = get(name);
    // A variable set to an empty string counts as unset and the next is tried.
    if (!locale.empty()) break;
  }
  // As gettext does: a C locale shows the program's own texts whatever
  // LANGUAGE says.
  if (locale.empty() || NamesNoLanguage(locale)) return Language::kJapanese;
  std::string_view language = get("LANGUAGE");
  language = language.substr(0, language.find(':'));
  // LANGUAGE=en:ja with LANG=ja_JP.UTF-8 gives en here, hence English.
  const std::string_view named = language.empty() ? locale : language;
  return NamesJapanese(named) ? Language::kJapanese : Language::kEnglish;
}

Language LanguageFromEnvironment() {
  return LanguageFromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

std::vector<int> Placeholders(std::string_view pattern) {
  std::set<int> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto [number, length] = PlaceholderAt(pattern, i);
    if (length != 0) found.insert(number);
  }
  return {found.begin(), found.end()};
}

std::vector<std::string> CheckTextTable(std::span<const TextEntry* const> table) {
  std::vector<std::string> faults;
  std::set<std::string_view> ids;
  for (const TextEntry* e : table) {
    const std::string id = e->id == nullptr ? "(no id)" : e->id;
    if (e->id == nullptr || !ids.insert(e->id).second) faults.push_back(id + ": id missing or repeated");
    if (e->ja == nullptr || *e->ja == '\0') faults.push_back(id + ": no Japanese text");
    if (e->en == nullptr || *e->en == '\0') faults.push_back(id + ": no English text");
    // Compared as sorted sets, so the wordings may order or repeat placeholders differently:
    // {2}/{1} matches {1} of {2}.
    if (e->ja != nullptr && e->en != nullptr && Placeholders(e->ja) != Placeholders(e->en))
      faults.push_back(id + ": the two texts use different placeholders");
  }
  return faults;
}

std::string FormatMegabytes(uint64_t bytes) {
  // Adding 2^20 - 1 before the shift rounds up: 1048577 bytes give 2 MB, 0 gives 0 MB.
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

std::string FormatClock(double seconds) {
  // Rounded before splitting, so 59.6 becomes 60 and prints 1:00, not 0:60.
  const long s = long(std::lround(std::max(0.0, seconds)));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace tolvane

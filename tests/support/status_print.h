// Readable statuses in test failures: gtest prints a Status or its code by
// name instead of as bytes, and a Status can be streamed into a message.
#pragma once

#include <ostream>
#include <string>

#include "engine/common/status.h"

namespace tolvane {

// Turns a status into text in layers: the two name functions map enumerators to their spelling,
// the stream operator builds a line from them, and the PrintTo overloads pass both on to gtest.
// The switches have no default, so a compiler that warns about unhandled enumerators can point out
// a code or step added without a name here.
inline const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk: return "kOk";
    case StatusCode::kAborted: return "kAborted";
    case StatusCode::kDeclined: return "kDeclined";
    case StatusCode::kSourceRefused: return "kSourceRefused";
    case StatusCode::kSourceUnreadable: return "kSourceUnreadable";
    case StatusCode::kCoefficientNotOpened: return "kCoefficientNotOpened";
    case StatusCode::kCoefficientMalformed: return "kCoefficientMalformed";
    case StatusCode::kFolderNotCreated: return "kFolderNotCreated";
    case StatusCode::kOpenFailed: return "kOpenFailed";
    case StatusCode::kWriteFailed: return "kWriteFailed";
    case StatusCode::kReadFailed: return "kReadFailed";
    case StatusCode::kNoSpace: return "kNoSpace";
    case StatusCode::kOutputTaken: return "kOutputTaken";
    case StatusCode::kOutOfMemory: return "kOutOfMemory";
    case StatusCode::kInvalidSettings: return "kInvalidSettings";
    case StatusCode::kInternal: return "kInternal";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum.
  return "(unknown code)";
}

inline const char* StepName(Step step) {
  switch (step) {
    case Step::kNone: return "kNone";
    case Step::kProbe: return "kProbe";
    case Step::kCheck: return "kCheck";
    case Step::kSplit: return "kSplit";
    case Step::kChannel: return "kChannel";
    case Step::kWrite: return "kWrite";
  }
  return "(unknown step)";
}

// A success prints its code name alone; a failure reads like kOpenFailed in kWrite [a.dff]
// "reason".
inline std::ostream& operator<<(std::ostream& os, const Status& s) {
  os << StatusCodeName(s.code);
  if (s.ok()) return os;
  return os << " in " << StepName(s.step) << " [" << s.path << "] \"" << s.reason << "\"";
}

// gtest finds these by argument-dependent lookup, so they must stay in the namespace of the types
// they print.
inline void PrintTo(const Status& s, std::ostream* os) { *os << s; }
inline void PrintTo(StatusCode code, std::ostream* os) { *os << StatusCodeName(code); }
inline void PrintTo(Step step, std::ostream* os) { *os << StepName(step); }

// The first line of a message and what follows its first line break.
inline std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
// "a\nb\nc" gives "b\nc"; text without a break and text ending at its first break both give an
// empty string.
inline std::string AfterFirstLine(const std::string& text) {
  const std::size_t at = text.find('\n');
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

}  // namespace tolvane

// What an engine operation reports: success, or which failure, for which
// file, in which step, and why. The engine never shows a message or ends
// the process for a failure; it hands the status up, and each driver
// decides what the user sees (a message box, a line on stderr, the end of
// the process).
#pragma once

#include <string>

#include "engine/common/catalogue.h"

namespace tolvane {

enum class StatusCode {
  kOk,
  kAborted,               // the run's continue flag was cleared
  kDeclined,              // the user chose to keep an existing file
  kSourceRefused,         // not a source of a supported kind (reason says why)
  kSourceUnreadable,      // a listed source that can no longer be read as listed
  kCoefficientNotOpened,  // a coefficient file that is missing or unreadable
  kCoefficientMalformed,  // one that breaks its format's rules
  kFolderNotCreated,      // the target folder is missing and cannot be made
  kOpenFailed,            // a work or output file could not be opened
  kWriteFailed,           // ... or written (a full disk, a size limit)
  kReadFailed,            // a work file could not be read back
  kNoSpace,               // the target folder cannot hold what the job needs
  kOutputTaken,           // the output was already made by this run from
                          // another source of the same name
  kOutOfMemory,
  kInvalidSettings,       // a rate or precision the stages cannot run
  kInternal,              // anything else (an unexpected exception)
};

// The step of a conversion a failure happened in.
enum class Step { kNone, kProbe, kCheck, kSplit, kChannel, kWrite };

struct [[nodiscard]] Status {
  StatusCode code = StatusCode::kOk;
  Step step = Step::kNone;
  std::string path;    // the file or folder concerned
  Text reasonText;     // why, in words for the user, in either language
  std::string reason;  // the same in Japanese (for logs and checks); may be empty

  bool ok() const { return code == StatusCode::kOk; }
  // Whether the reason is this entry of the catalogue: the reasons tell
  // the causes of one code apart.
  bool Because(const TextEntry& entry) const { return reasonText.entry() == &entry; }
  explicit operator bool() const { return ok(); }
  // Failures the user caused on purpose: nothing to report.
  bool silent() const {
    return code == StatusCode::kAborted || code == StatusCode::kDeclined;
  }
};

inline Status OkStatus() { return {}; }
inline Status Failure(StatusCode code, std::string path, Text reason) {
  std::string japanese = reason.In(Language::kJapanese);
  return Status{code, Step::kNone, std::move(path), std::move(reason), std::move(japanese)};
}
// A reason that reads the same in both languages (a library's message).
inline Status Failure(StatusCode code, std::string path = {}, std::string reason = {}) {
  return Failure(code, std::move(path), reason.empty() ? Text() : Verbatim(std::move(reason)));
}
inline Status Failure(StatusCode code, std::string path, const TextEntry& reason) {
  return Failure(code, std::move(path), Text(reason));
}
// The same status, marked with the step it happened in (a step already
// set is kept: the innermost knows best).
Status InStep(Status status, Step step);

// The message a driver shows for a failure: the text (first line the
// program's own message, a second line with the reason when there is one)
// and the caption. Empty for success and for silent failures.
struct UserMessage {
  std::string text;
  std::string caption;
};
UserMessage MessageFor(const Status& status, Language language = Language::kJapanese);

// The reason for an errno value: the usual wording for a full disk and a
// file-size limit, strerror otherwise (the system's words, one language).
Text ErrnoReason(int error);
// The same in Japanese.
std::string ReasonFromErrno(int error);

}  // namespace tolvane

/*
 * Turns a Status into the words a user reads, and an errno value into a reason that a Status can
 * carry. MessageFor picks a sentence and a caption by the status code and lets WithReason add the
 * cause as a second line. InStep marks a failure with its step on the way up; the message itself
 * does not depend on that step.
 */
#include "engine/common/status.h"

#include <cerrno>
#include <cstring>

#include "engine/sources/sound_file_input.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

// The line break is added only together with a reason, so a message without one stays a single
// line. A full disk in English reads "Could not write a.dff", then "Not enough free disk space" on
// the second line.
std::string WithReason(std::string text, const Text& reason, Language language) {
  if (!reason.empty()) text += "\n" + reason.In(language);
  return text;
}

}  // namespace

// Success passes through unchanged, so callers can wrap a result without testing it first. Calls
// may also be nested: the outer one finds the step already set and leaves it.
Status InStep(Status status, Step step) {
  if (!status.ok() && status.step == Step::kNone) status.step = step;
  return status;
}

UserMessage MessageFor(const Status& s, Language lang) {
  // A reason set only as words (by hand) is shown as it is.
  const Text reason = s.reasonText.empty() && !s.reason.empty() ? Verbatim(s.reason) : s.reasonText;
  // The path fills "{1}" of the first line; the caption is looked up without arguments. The lambda
  // refers to reason, s and lang of this call, so it must not outlive it.
  const auto message = [&](const TextEntry& first, const TextEntry& caption) {
    return UserMessage{WithReason(Tr(lang, first, s.path), reason, lang), Pick(caption, lang)};
  };
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // StatusCode that has no message yet.
  switch (s.code) {
    // Success and the two silent codes give an empty text and caption; a driver can tell from this
    // that there is nothing to show.
    case StatusCode::kOk:
    case StatusCode::kAborted:
    case StatusCode::kDeclined:
      return {};
    case StatusCode::kSourceRefused:
      // The WAV reader's refusal keeps its own words; the other kinds say
      // what they are.
      if (IsSoundFileName(s.path)) return message(text::kNotSoundFile, text::kNotSoundFileCaption);
      return message(text::kNotWav, text::kNotWavCaption);
    case StatusCode::kSourceUnreadable:
      // The sentence is the same for both kinds of source; only the caption depends on the file
      // name.
      return message(text::kUnreadable,
                     IsSoundFileName(s.path) ? text::kNotSoundFileCaption : text::kNotWavCaption);
    case StatusCode::kCoefficientNotOpened:
      return message(text::kCoefficientNotOpened, text::kCoefficientCaption);
    case StatusCode::kCoefficientMalformed:
      return message(text::kCoefficientMalformed, text::kCoefficientCaption);
    case StatusCode::kFolderNotCreated:
      return message(text::kFolderFailure, text::kWriteFailureCaption);
    case StatusCode::kOpenFailed:
    case StatusCode::kWriteFailed:
    case StatusCode::kReadFailed:
    case StatusCode::kNoSpace:
      return message(text::kWriteFailure, text::kWriteFailureCaption);
    case StatusCode::kOutputTaken:
      return message(text::kOutputTaken, text::kWriteFailureCaption);
    // These codes have no sentence of their own and leave the switch for the general "could not
    // convert" message, where the reason line carries the detail.
    case StatusCode::kOutOfMemory:
    case StatusCode::kInvalidSettings:
    case StatusCode::kInternal:
      break;
  }
  return message(text::kConversionFailed, text::kConversionFailedCaption);
}

Text ErrnoReason(int error) {
  switch (error) {
    // No error gives an empty Text, so the message gets no reason line instead of the system's
    // wording for success.
    case 0:
      return {};
    case ENOSPC:
    // A used-up disk quota is worded like a full disk: in both cases there is no room left for
    // this user's data.
    case EDQUOT:
      return Text(text::kReasonNoSpace);
    case EFBIG:
      return Text(text::kReasonFileTooLarge);
    case ENOMEM:
      return Text(text::kReasonOutOfMemory);
    default: {
      // strerror_r works with a buffer of the caller's, where strerror may share one between
      // threads; the two channels of a job run in parallel and can fail at the same time.
      char buffer[256];
      // The GNU strerror_r returns the text, which may not be the buffer.
      return Verbatim(strerror_r(error, buffer, sizeof buffer));
    }
  }
}

std::string ReasonFromErrno(int error) { return ErrnoReason(error).In(Language::kJapanese); }

}  // namespace tolvane

#include "engine/common/status.h"

#include <cerrno>
#include <cstring>

#include "engine/sources/sound_file_input.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

constexpr char kConversionFailedSuffix[] = "を変換できませんでした";
constexpr char kConversionFailedCaption[] = "DSD変換失敗";
constexpr char kOutputTakenSuffix[] =
    "はこの実行で別のソースからすでに書き出されています (同じ名前のソースは別のフォルダに出力してください)";

std::string WithReason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += "\n" + reason;
  return text;
}

}  // namespace

Status InStep(Status status, Step step) {
  if (!status.ok() && status.step == Step::kNone) status.step = step;
  return status;
}

UserMessage MessageFor(const Status& s) {
  switch (s.code) {
    case StatusCode::kOk:
    case StatusCode::kAborted:
    case StatusCode::kDeclined:
      return {};
    case StatusCode::kSourceRefused:
      // The WAV reader's refusal keeps its own words; the other kinds say
      // what they are.
      if (IsSoundFileName(s.path))
        return {WithReason(s.path + text::kNotSoundFileSuffix, s.reason),
                text::kNotSoundFileCaption};
      return {WithReason(s.path + text::kNotWavSuffix, s.reason),
              text::kNotWavCaption};
    case StatusCode::kSourceUnreadable:
      return {WithReason(s.path + text::kUnreadableSuffix, s.reason),
              IsSoundFileName(s.path) ? text::kNotSoundFileCaption : text::kNotWavCaption};
    case StatusCode::kCoefficientNotOpened:
      return {WithReason(s.path + text::kCoefficientNotOpenedSuffix, s.reason),
              text::kCoefficientCaption};
    case StatusCode::kCoefficientMalformed:
      return {WithReason(s.path + text::kCoefficientMalformedSuffix, s.reason),
              text::kCoefficientCaption};
    case StatusCode::kFolderNotCreated:
      return {WithReason(s.path + text::kFolderFailureSuffix, s.reason),
              text::kWriteFailureCaption};
    case StatusCode::kOpenFailed:
    case StatusCode::kWriteFailed:
    case StatusCode::kReadFailed:
    case StatusCode::kNoSpace:
      return {WithReason(s.path + text::kWriteFailureSuffix, s.reason),
              text::kWriteFailureCaption};
    case StatusCode::kOutputTaken:
      return {WithReason(s.path + kOutputTakenSuffix, s.reason),
              text::kWriteFailureCaption};
    case StatusCode::kOutOfMemory:
    case StatusCode::kInvalidSettings:
    case StatusCode::kInternal:
      return {WithReason(s.path + kConversionFailedSuffix, s.reason),
              kConversionFailedCaption};
  }
  return {WithReason(s.path + kConversionFailedSuffix, s.reason),
          kConversionFailedCaption};
}

std::string ReasonFromErrno(int error) {
  switch (error) {
    case 0:
      return {};
    case ENOSPC:
    case EDQUOT:
      return text::kReasonNoSpace;
    case EFBIG:
      return text::kReasonFileTooLarge;
    case ENOMEM:
      return text::kReasonOutOfMemory;
    default: {
      char buffer[256];
      // The GNU strerror_r returns the text, which may not be the buffer.
      return strerror_r(error, buffer, sizeof buffer);
    }
  }
}

}  // namespace tolvane

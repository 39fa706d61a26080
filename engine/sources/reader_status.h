// The failures the source readers report, made the same way by each: the
// reader fills in what went wrong and the public probe or split names the
// file (About), so a reason never carries a path twice.
#pragma once

#include <string>

#include "engine/common/status.h"
#include "engine/common/texts.h"

namespace tolvane::reader {

template <class... Args>
Status Fail(StatusCode code, const TextEntry& entry, const Args&... args) {
  return Failure(code, {}, Text(entry, args...));
}

inline Status Stopped() { return Failure(StatusCode::kAborted); }

// A failure named with its file.
inline Status About(const std::string& path, Status st) {
  if (!st.ok() && !st.silent()) st.path = path;
  return st;
}

// A file the decoding library will not open, with its words.
inline Status Unreadable(const std::string& detail) {
  return Fail(StatusCode::kSourceRefused, text::kReasonLibraryUnreadable, detail);
}

// A file that fails part way through its decoding, with the decoder's words.
inline Status Damaged(const std::string& detail) {
  return Fail(StatusCode::kSourceUnreadable, text::kReasonDamaged, detail);
}

}  // namespace tolvane::reader

// Text in the encodings real files use, made from UTF-8 for fixtures (CUE
// sheets in Shift_JIS, CP1252, UTF-16).
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace tolvane::testing {

inline std::string FromUtf8(const std::string& text, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, iconv_t(-1)) << to;
  if (cd == iconv_t(-1)) return {};
  std::string out(text.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size(), outLeft = out.size();
  char* o = out.data();
  EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), std::size_t(-1)) << to;
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace tolvane::testing

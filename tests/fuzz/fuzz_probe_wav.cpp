// ProbeWav on arbitrary file contents. Whatever it admits must be a row the
// rest of the engine can use: a listed rate, a two-digit width that the
// split can decode, decimal texts, and a size the file can back (the row
// never covers more bytes than the file holds, twice that for mono). A
// header's larger claim is reported, never taken. Whatever it refuses is
// refused as a source, naming the file, with a reason for the message's
// second line.
#include <cstdint>
#include <string>

#include "engine/common/settings.h"
#include "engine/sources/wav_input.h"
#include "fuzz/fuzz_support.h"

namespace {

bool IsDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("probe.wav", data, size);
  SourceInfo source;
  const Status s = ProbeWav(path, source);
  const WavInfo info = ListRowTexts(source);
  if (!s) {
    FUZZ_CHECK(s.code == StatusCode::kSourceRefused);
    FUZZ_CHECK(s.path == path);
    FUZZ_CHECK(!s.reason.empty() && s.reason.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(info.path == path);
  FUZZ_CHECK(info.name == "probe");
  FUZZ_CHECK(IsDecimal(info.rate));
  FUZZ_CHECK(IsAdmittedSampleRate(uint32_t(std::stoul(info.rate))));
  FUZZ_CHECK(IsDecimal(info.size));
  const uint64_t rowBytes = std::stoull(info.size);
  FUZZ_CHECK(rowBytes <= uint64_t(size));
  FUZZ_CHECK(source.presentDataBytes <= source.claimedDataBytes);
  FUZZ_CHECK(source.presentDataBytes <= size);
  FUZZ_CHECK(rowBytes == source.presentDataBytes);
  FUZZ_CHECK(source.channels == 1 || source.channels == 2);
  FUZZ_CHECK(source.frames ==
             source.presentDataBytes / (source.channels * (SampleBits(source.format) / 8)));
  FUZZ_CHECK(source.fileBytes == size);
  static const char* const kAdmittedWidths[] = {"16bitInt", "24bitInt", "32bitInt",
                                                "64bitInt", "32bitFloat", "64bitFloat"};
  bool widthKnown = false;
  for (const char* w : kAdmittedWidths) widthKnown |= info.bits == w;
  FUZZ_CHECK(widthKnown);
  return 0;
}

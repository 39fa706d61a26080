// tolvane-analyze's messages, Japanese and English (UTF-8). Its report on
// stdout ("key: value" lines, the tone report) is a data format read by
// scripts and is the same in every language; the readers' and measurers'
// detailed reasons are passed on as they are.
#pragma once

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_ANALYZE_TEXTS(X)                                                                   \
  X(kAnalyzeUsage,                                                                                \
    "使い方: tolvane-analyze FILE [--freq HZ] [--plot FILE.png]\n"                                 \
    "        tolvane-analyze FILE --source SOURCE [--limit L | --coefficients DIR\n"             \
    "                        [--precision high|low]]\n"                                           \
    "        tolvane-analyze --help | --version\n"                                               \
    "  FILE             .dff か .dsf のファイル\n"                                                 \
    "  --freq HZ        HZ の音を測る (既定: 20 Hz-20 kHz で最も大きいビン)\n"                      \
    "  --plot FILE.png  全チャンネルのスペクトルを描く\n"                                           \
    "  --source SOURCE  FILE を変換元のソースに合わせ、遅れ、ゲイン、欠けた終わり、\n"               \
    "                   誤差、クリック、ビットの連続を測る\n"                                        \
    "  --limit L        設計の上限 (0.5 = 0 dBFS): そこでクリップしたソースに対して測り、\n"         \
    "                   制限されたところをクリックとは別に数える\n"                                  \
    "  --coefficients DIR  その上限を DIR にあるレートのノイズシェーピングファイルから読む\n"        \
    "  --precision high|low  FILE を作った経路 (--coefficients と共に; 既定: high)\n"                \
    "  --version        プログラムの名前とバージョンを表示する\n",                                  \
    "usage: tolvane-analyze FILE [--freq HZ] [--plot FILE.png]\n"                                 \
    "       tolvane-analyze FILE --source SOURCE [--limit L | --coefficients DIR\n"               \
    "                       [--precision high|low]]\n"                                            \
    "       tolvane-analyze --help | --version\n"                                                \
    "  FILE             a .dff or .dsf file\n"                                                    \
    "  --freq HZ        measure the tone at HZ (default: the largest bin in 20 Hz-20 kHz)\n"       \
    "  --plot FILE.png  draw the spectra of all channels\n"                                       \
    "  --source SOURCE  align FILE to the source it was made from and measure\n"                  \
    "                   delay, gain, missing end, errors, clicks and bit runs\n"                   \
    "  --limit L        the design's limit (0.5 = 0 dBFS): measure against the source\n"          \
    "                   clipped there and count the limited events apart from clicks\n"           \
    "  --coefficients DIR  read that limit from DIR's noise-shaping file for the rate\n"          \
    "  --precision high|low  the path FILE was made with (with --coefficients;\n"                 \
    "                   default high)\n"                                                          \
    "  --version        print the program's name and version\n")                                 \
  X(kAnalyzeFailed, "tolvane-analyze: {1}: {2}", "tolvane-analyze: {1}: {2}")                      \
  X(kAnalyzeFailedPlain, "tolvane-analyze: {1}", "tolvane-analyze: {1}")                           \
  X(kAnalyzeChannelFailed, "チャンネル {1}: {2}", "channel {1}: {2}")                                \
  X(kAnalyzeBadFrequency, "tolvane-analyze: --freq には正の周波数 (Hz) が必要です: '{1}'",           \
    "tolvane-analyze: --freq needs a positive frequency in Hz, not '{1}'")                        \
  X(kAnalyzeBadLimit, "tolvane-analyze: --limit には正の数が必要です: '{1}'",                     \
    "tolvane-analyze: --limit needs a positive number, not '{1}'")                                \
  X(kAnalyzeBadPrecision, "tolvane-analyze: --precision は high か low です",                       \
    "tolvane-analyze: --precision is high or low")                                                \
  X(kAnalyzeUnknownOption, "tolvane-analyze: 不明か値の足りないオプションです: '{1}'",               \
    "tolvane-analyze: unknown or incomplete option '{1}'")                                        \
  X(kAnalyzeTwoInputs, "tolvane-analyze: 入力ファイルが2つ以上あります",                            \
    "tolvane-analyze: more than one input file")                                                  \
  X(kAnalyzeSourceAlone, "tolvane-analyze: --source は --freq とも --plot とも使えません",            \
    "tolvane-analyze: --source does not go with --freq or --plot")                                \
  X(kAnalyzeLimitWithoutSource,                                                                  \
    "tolvane-analyze: --limit と --coefficients は --source と共にしか使えません",                  \
    "tolvane-analyze: --limit and --coefficients go with --source only")                          \
  X(kAnalyzeLimitOrCoefficients,                                                                 \
    "tolvane-analyze: --limit と --coefficients は同時に指定できません",                            \
    "tolvane-analyze: --limit and --coefficients exclude each other")                             \
  X(kAnalyzePrecisionWithoutCoefficients,                                                        \
    "tolvane-analyze: --precision は --coefficients と共にしか使えません",                          \
    "tolvane-analyze: --precision goes with --coefficients")                                      \
  X(kAnalyzeFrequencyTooHigh, "tolvane-analyze: --freq {1} Hz がレートの半分 ({2} Hz) 未満ではありません", \
    "tolvane-analyze: --freq {1} Hz is not below half the rate ({2} Hz)")                         \
  X(kAnalyzeChannelCounts, "ソースは {1} チャンネル、ファイルは {2} チャンネルです",                  \
    "the source has {1} channels, the file {2}")                                                  \
  X(kAnalyzeRateRatio, "ファイルのレート {1} Hz がソースの {2} Hz の整数倍 (2以上) ではありません",   \
    "the file's rate {1} Hz is not a whole multiple (2 or more) of the source's {2} Hz")
// clang-format on

namespace tolvane::analyze::text {

#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
TOLVANE_ANALYZE_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kAnalyzeTexts[] = {TOLVANE_ANALYZE_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::analyze::text

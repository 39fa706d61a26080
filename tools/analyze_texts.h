// tolvane-analyze's messages, Japanese and English (UTF-8). Its report on
// stdout ("key: value" lines, the tone report) is a data format read by
// scripts and is the same in every language. The readers' and measurers'
// reasons are Texts, rendered by main.cpp in the chosen language; chunk ids,
// paths and the system's own messages inside them stay as they are.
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
    "the file's rate {1} Hz is not a whole multiple (2 or more) of the source's {2} Hz")  \
  X(kAnalyzeChunkHeaderTruncated, "{2} のオフセット {1} でチャンクヘッダが途切れています",          \
    "truncated chunk header at offset {1} in {2}")                                                \
  X(kAnalyzeChunkHeaderUnreadable, "{2} のオフセット {1} のチャンクヘッダを読めません",             \
    "cannot read chunk header at offset {1} in {2}")                                              \
  X(kAnalyzeChunkPastEnd,                                                                        \
    "{3} のオフセット {2} のチャンク {1}: サイズ {4} が終わりを越えています (残り {5} バイト)",        \
    "chunk {1} at offset {2} in {3}: size {4} runs past the end ({5} bytes left)")                \
  X(kAnalyzePropTooSmall, "PROP チャンクがプロパティの種類を収めるには小さすぎます",               \
    "PROP chunk too small for its property type")                                                 \
  X(kAnalyzeChunkUnreadable, "{1} チャンクを読めません", "cannot read {1} chunk")                  \
  X(kAnalyzePropType, "PROP チャンクのプロパティの種類が {1} です ('SND ' のはずです)",              \
    "PROP chunk has property type {1}, expected 'SND '")                                          \
  X(kAnalyzeChunkRepeatedIn, "{2} に {1} チャンクが重複しています", "repeated {1} chunk in {2}")    \
  X(kAnalyzeChunkRepeated, "{1} チャンクが重複しています", "repeated {1} chunk")                    \
  X(kAnalyzeChunkSize, "{1} チャンクのサイズが {2} です ({3} のはずです)",                          \
    "{1} chunk size {2}, expected {3}")                                                           \
  X(kAnalyzeRateZero, "FS チャンクのサンプルレートが 0 です", "FS chunk gives a sample rate of 0")   \
  X(kAnalyzeChunkTooSmall, "{1} チャンクが小さすぎます", "{1} chunk too small")                     \
  X(kAnalyzeNoChannels, "CHNL チャンクのチャンネル数が 0 です", "CHNL chunk declares 0 channels")   \
  X(kAnalyzeChannelIdsSize, "CHNL チャンクのサイズ {1} が {2} 個のチャンネル ID と合いません",       \
    "CHNL chunk size {1} does not match {2} channel ids")                                         \
  X(kAnalyzeCompressionType,                                                                     \
    "圧縮の種類 {1} には対応していません (非圧縮の 'DSD ' のみ)",                                   \
    "compression type {1} is not supported (only uncompressed 'DSD ')")                           \
  X(kAnalyzeCompressionName, "CMPR チャンクの名前がチャンクを越えています",                        \
    "CMPR chunk name runs past the chunk")                                                        \
  X(kAnalyzePropNoFs, "PROP チャンクに FS (サンプルレート) チャンクがありません",                 \
    "PROP chunk has no FS (sample rate) chunk")                                                   \
  X(kAnalyzePropNoChnl, "PROP チャンクに CHNL (チャンネル) チャンクがありません",                   \
    "PROP chunk has no CHNL (channels) chunk")                                                    \
  X(kAnalyzePropNoCmpr, "PROP チャンクに CMPR (圧縮) チャンクがありません",                        \
    "PROP chunk has no CMPR (compression) chunk")                                                 \
  X(kAnalyzeCannotOpen, "{1} を開けません: {2}", "cannot open {1}: {2}")                          \
  X(kAnalyzeCannotSeek, "{1} をシークできません", "cannot seek in {1}")                         \
  X(kAnalyzeCannotSize, "{1} のサイズを取得できません", "cannot size {1}")                          \
  X(kAnalyzeDsdiffTooShort, "DSDIFF のヘッダには短すぎるファイルです ({1} バイト)",                \
    "file too short for a DSDIFF header ({1} bytes)")                                             \
  X(kAnalyzeNotDsdiff, "DSDIFF ファイルではありません: 先頭が {1} です ('FRM8' のはずです)",          \
    "not a DSDIFF file: starts with {1}, expected 'FRM8'")                                        \
  X(kAnalyzeFormSize, "FRM8 のフォームサイズ {1} がファイルサイズ {2} と合いません ({3} のはずです)", \
    "FRM8 form size {1} disagrees with the file size {2} (expected {3})")                         \
  X(kAnalyzeFormType, "FRM8 のフォームの種類が {1} です ('DSD ' のはずです)",                      \
    "FRM8 form type is {1}, expected 'DSD '")                                                     \
  X(kAnalyzeFirstChunk, "最初のチャンクが {1} です ('FVER' のはずです)",                           \
    "first chunk is {1}, expected 'FVER'")                                                        \
  X(kAnalyzeDsdiffVersion, "DSDIFF のバージョン {1}.{2} には対応していません",                     \
    "unsupported DSDIFF version {1}.{2}")                                                         \
  X(kAnalyzeSoundBeforeProp, "音声データのチャンク 'DSD ' が PROP チャンクより前にあります",         \
    "sound data chunk 'DSD ' comes before the PROP chunk")                                        \
  X(kAnalyzeSoundRepeated, "音声データのチャンクが重複しています", "repeated sound data chunk")     \
  X(kAnalyzeSoundSize, "音声データのサイズ {1} が {2} チャンネルの倍数ではありません",              \
    "sound data size {1} is not a multiple of the {2} channels")                                  \
  X(kAnalyzeDst, "圧縮された音声データ (DST) には対応していません",                               \
    "compressed sound data (DST) is not supported")                                               \
  X(kAnalyzeNoChunk, "{1} チャンクがありません", "no {1} chunk")                                   \
  X(kAnalyzeNoSound, "音声データのチャンク 'DSD ' がありません", "no sound data chunk 'DSD '")      \
  X(kAnalyzeSoundUnreadable, "音声データを読めません", "cannot read sound data")                   \
  X(kAnalyzeNoChannel, "チャンネル {1} がありません", "no channel {1}")                            \
  X(kAnalyzeFirstBytes, "ファイルの先頭のバイトを読めません", "cannot read the file's first bytes")  \
  X(kAnalyzeSourceUnreadable, "ソース {1} を読めません: {2}", "cannot read the source {1}: {2}")    \
  X(kAnalyzeSourceEmpty, "ソース {1} にはチャンネルかサンプルレートがありません",                   \
    "the source {1} has no channels or no sample rate")                                           \
  X(kAnalyzeSourceNoChannel, "ソースにチャンネル {1} がありません", "the source has no channel {1}") \
  X(kAnalyzeSourceUndecodable, "ソース {1} をデコードできません: {2}",                             \
    "cannot decode the source {1}: {2}")                                                          \
  X(kAnalyzeSourceEnded, "ソース {1} が {3} フレームのうち {2} フレームで終わりました",               \
    "the source {1} ended after {2} of its {3} frames")                                           \
  X(kAnalyzeNotSectionFile,                                                                      \
    "{1}: セクションファイルではありません (セクション数、テキストの行、セクションの順のはずです)",  \
    "{1}: not a section file (a section count, a line of text, then the sections)")               \
  X(kAnalyzeFewSectionValues, "{1}: 値がセクションごとの6個に足りません",                           \
    "{1}: fewer values than six per section")                                                     \
  X(kAnalyzeNotFilterFile, "{1}: フィルタファイルではありません (先頭は奇数のタップ数のはずです)",    \
    "{1}: not a filter file (an odd tap count first)")                                            \
  X(kAnalyzeFewTaps, "{1}: タップが指定の数より少ないです", "{1}: fewer taps than its count")          \
  X(kAnalyzeShapingUnreadable, "ノイズシェーピングファイル {1} を読めません",                       \
    "cannot read the noise-shaping file {1}")                                                     \
  X(kAnalyzeShapingTwoValues,                                                                    \
    "{1}: ノイズシェーピングファイルではありません (1行に2つ以上の値があります)",                     \
    "{1}: not a noise-shaping file (a line holds more than one value)")                           \
  X(kAnalyzeNotShapingFile, "{1}: ノイズシェーピングファイルではありません",                       \
    "{1}: not a noise-shaping file")                                                              \
  X(kAnalyzeShapingLimit, "{1}: 上限の行が1つの正の数ではありません",                              \
    "{1}: its limit line is not one positive number")                                             \
  X(kAnalyzeRateNotPositive, "サンプルレートは正の値でなければなりません",                         \
    "sample rate must be positive")                                                               \
  X(kAnalyzeTooShort,                                                                            \
    "短すぎて測れません: 出力 {1} サンプル、ソース {2} サンプル (最初と最後の {3} ms と、"            \
    "その間に 10 ms の窓が少なくとも3つ必要です)",                                                  \
    "too short to measure: {1} output samples, {2} source samples (needs the first and last {3} " \
    "ms and at least three 10 ms windows between them)")                                          \
  X(kAnalyzeSourceSilent, "ソースには 20 Hz から 20 kHz の間に合わせられるものがありません",        \
    "the source has nothing between 20 Hz and 20 kHz to align to")                                \
  X(kAnalyzeOutputSilent, "出力には 20 Hz から 20 kHz の間にソースの成分がありません",              \
    "the output carries nothing of the source between 20 Hz and 20 kHz")                          \
  X(kAnalyzeSourceSilentInSpan,                                                                  \
    "ソースにはファイルの範囲内で 20 Hz から 20 kHz の間に何もありません",                          \
    "the source has nothing between 20 Hz and 20 kHz within the file's span")                     \
  X(kAnalyzeFitFailed, "線形応答の最小二乗フィットに失敗しました",                                  \
    "the least-squares fit of the linear response failed")  \
  X(kAnalyzeNotDsf, "DSF ファイルではありません: 先頭が {1} です ('DSD ' のはずです)",  \
    "not a DSF file: starts with {1}, expected 'DSD '")  \
  X(kAnalyzeDsfFileSize, "'DSD ' チャンクのファイルサイズ {1} が実際のファイルサイズ {2} と合いません",  \
    "'DSD ' chunk gives a file size of {1}, which disagrees with the file size {2}")  \
  X(kAnalyzeSecondChunk, "2番目のチャンクが {1} です ('fmt ' のはずです)",  \
    "second chunk is {1}, expected 'fmt '")  \
  X(kAnalyzeDsfVersion, "DSF のフォーマットバージョン {1} には対応していません",  \
    "unsupported DSF format version {1}")  \
  X(kAnalyzeFormatId, "フォーマット ID {1} には対応していません (0 の生の DSD のみ)",  \
    "format id {1} is not supported (only 0, raw DSD)")  \
  X(kAnalyzeChannelType, "チャンネルの種類 {1} は不明です",  \
    "unknown channel type {1}")  \
  X(kAnalyzeChannelTypeCount, "チャンネル数 {1} がチャンネルの種類 {2} ({3} チャンネル) と合いません",  \
    "channel count {1} does not match channel type {2} ({3} channels)")  \
  X(kAnalyzeFmtRateZero, "'fmt ' チャンクのサンプルレートが 0 です",  \
    "'fmt ' chunk gives a sample rate of 0")  \
  X(kAnalyzeBitsPerSample, "サンプルあたり {1} ビットには対応していません (1 ビット、下位ビットが先のもののみ)",  \
    "bits per sample {1} is not supported (only 1, least significant bit first)")  \
  X(kAnalyzeBlockSize, "チャンネルあたりのブロックサイズが {1} です (4096 のはずです)",  \
    "block size per channel {1}, expected 4096")  \
  X(kAnalyzeFmtReserved, "'fmt ' チャンクの予約フィールドが 0 ではありません",  \
    "reserved field of the 'fmt ' chunk is not zero")  \
  X(kAnalyzeThirdChunk, "3番目のチャンクが {1} です ('data' のはずです)",  \
    "third chunk is {1}, expected 'data'")  \
  X(kAnalyzeDataChunkSize, "'data' チャンクのサイズ {1} が終わりを越えているか (残り {2} バイト)、12 バイトのヘッダより小さいです",  \
    "'data' chunk size {1} runs past the end ({2} bytes left) or is below its 12-byte header")  \
  X(kAnalyzeDataBlocks, "'data' チャンクのサンプルは {1} バイトですが、チャンネルあたり {2} サンプルを 4096 バイトのブロックに収めると {3} バイトです",  \
    "'data' chunk holds {1} bytes of samples, but {2} samples per channel in 4096-byte blocks take {3}")  \
  X(kAnalyzeDataBlocksOverflow, "'data' チャンクのサンプルは {1} バイトですが、チャンネルあたり {2} サンプルを 4096 バイトのブロックに収めると 2^64 バイトを超えます",  \
    "'data' chunk holds {1} bytes of samples, but {2} samples per channel in 4096-byte blocks take more than 2^64")  \
  X(kAnalyzeBytesAfterData, "'data' チャンクの後に {1} バイトありますが、メタデータのポインタがありません",  \
    "{1} bytes after the 'data' chunk, but no metadata pointer")  \
  X(kAnalyzeMetadataPointer, "メタデータのポインタ {1} が 'data' チャンクの終わり ({2}) ではありません",  \
    "metadata pointer {1} is not the end of the 'data' chunk ({2})")  \
  X(kAnalyzeNoTagRoom, "メタデータのポインタ {1} の後に ID3v2 タグのヘッダが入りません",  \
    "metadata pointer {1} leaves no room for an ID3v2 tag header")  \
  X(kAnalyzeNoTag, "メタデータのポインタ {1} に ID3v2 タグがありません",  \
    "no ID3v2 tag at the metadata pointer {1}")  \
  X(kAnalyzeTagSize, "ID3v2 タグは {1} バイトですが、'data' チャンクの後には {2} バイトあります",  \
    "ID3v2 tag of {1} bytes, but {2} bytes follow the 'data' chunk")  \
  X(kAnalyzeDsfTooShort, "DSF のヘッダには短すぎるファイルです ({1} バイト、{2} バイト必要です)",  \
    "file too short for a DSF header ({1} bytes, need {2})")  \
  X(kAnalyzeTooFewAfterSkip, "{1} サンプルしかありません: 最初の 0.1 s を飛ばすと足りません",  \
    "only {1} samples: too few left after skipping the first 0.1 s")  \
  X(kAnalyzeTransformMemory, "{1} 点の変換に使うメモリが足りません",  \
    "out of memory for a transform of {1}")  \
  X(kAnalyzeTransformPlan, "FFTW が {1} 点の変換を計画できませんでした",  \
    "FFTW could not plan a transform of {1}")  \
  X(kAnalyzeSegmentShort, "解析するサンプルが {1} しかありません (1024 以上必要です)",  \
    "only {1} samples to analyse (need at least 1024)")  \
  X(kAnalyzeSegmentLong, "1回の変換には長すぎる区間です",  \
    "segment too long for one transform")  \
  X(kAnalyzeNoAudioBand, "このサンプルレートでは測る可聴帯域がありません",  \
    "the sample rate leaves no audio band to measure")  \
  X(kAnalyzePlotNoChannel, "描くチャンネルがありません",  \
    "no channel to plot")  \
  X(kAnalyzePlotNoSpectrum, "チャンネル {1} にスペクトルがありません",  \
    "channel {1} has no spectrum")  \
  X(kAnalyzePlotEmpty, "10 Hz からレートの半分までに描くものがありません",  \
    "nothing to plot between 10 Hz and half the rate")  \
  X(kAnalyzePlotUnwritable, "{1} に書き込めません",  \
    "cannot write {1}")
// clang-format on

namespace tolvane::analyze::text {

// Turns one X row of the list into a named constant: the row's first argument becomes both the
// variable's name and, through #name, its key string, so the two cannot drift apart. The row for
// kAnalyzeNoChunk gives a TextEntry kAnalyzeNoChunk{"kAnalyzeNoChunk", Japanese, "no {1} chunk"}.
// The initialiser is positional, so a row must keep Japanese before English; swapped strings would
// still compile. The semicolon belongs here because the list puts no separator between its rows.
// inline makes each entry one object with one address across all sources that include this header.
#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
// Defines one entry per row, and must precede the pointer table below, which expands the same list
// and takes the address of each entry; a row added to the list therefore reaches both, in the same
// order. Repeating a name is a compile error, since it would define the same variable twice. A row
// may split a string over several literals, which join into one argument, but a comma outside the
// quotes would start another argument. Both languages of a row must give a placeholder number the
// same meaning, though its place may differ: kAnalyzeChunkHeaderTruncated has {2}, the file, first
// in Japanese and last in English.
TOLVANE_ANALYZE_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kAnalyzeTexts[] = {TOLVANE_ANALYZE_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::analyze::text

// Texts of the FFmpeg-read and DSD sources, Japanese and English, in the
// catalogue's form (engine/common/catalogue.h), beside the engine's table
// whose reasons the same readers also use. "{1}", "{2}": the arguments.
#pragma once

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_SOURCE_KIND_TEXTS(X)                                                                \
  /* Reasons of a refused or failed source. */                                                      \
  X(kReasonNoAudioStream, "音声ストリームがありません", "The file holds no audio stream")           \
  X(kReasonNotDsd, "DSFまたはDSDIFFファイルではありません", "Not a DSF or DSDIFF file")             \
  X(kReasonDsdHeader, "DSDファイルのヘッダーが壊れています ({1})", "The DSD file's header is damaged ({1})") \
  X(kReasonDsdRate, "対応していないDSDのサンプリングレートです ({1} Hz)",                          \
    "A DSD sampling rate that is not supported ({1} Hz)")                                           \
  X(kReasonDsdCut, "音声データが途中で終わっています ({1}バイト中{2}バイト)",                        \
    "The audio data ends early ({2} of {1} bytes)")                                                 \
  X(kReasonDst, "DST圧縮のDSDIFFには対応していません", "DST-compressed DSDIFF is not supported")     \
  X(kReasonDecimatorUnreadable, "DSDの間引きフィルターを読み込めませんでした ({1})",                \
    "The DSD decimation filter could not be read ({1})")                                            \
  X(kReasonDecoderExtra, "デコーダーが宣言より多いフレームを返しました ({1}フレーム中{2}フレーム)", \
    "The decoder gave more frames than the file declares ({2} for {1})")                            \
  X(kReasonStreamFormatChanged, "ストリームの途中で形式が変わりました", "The format changes within the stream") \
  /* Notes a driver shows for a listed source at its verbose level. */                              \
  X(kNoteLossy, "非可逆圧縮の音源です", "The source is lossy")                                      \
  X(kNoteRemodulation, "入力と同じDSDレートへの再変調です", "Re-modulation to the source's own DSD rate")
// clang-format on

namespace tolvane::text {

#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
TOLVANE_SOURCE_KIND_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

// Every entry above, for checks over the whole table.
#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kSourceKindTexts[] = {
    TOLVANE_SOURCE_KIND_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::text

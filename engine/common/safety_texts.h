// The texts of the source checks, the coefficient-file limits, the output
// root check, the skipped audio, the mirror-folder links and the tag
// warning, Japanese and English, in one table made as texts.h makes its
// own ("{1}", "{2}": the arguments), so that it joins the catalogue's
// tables in one step.
#pragma once

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_SAFETY_TEXTS(X)                                                                   \
  X(kReasonHeaderLengthMissing, "ヘッダーの長さ ({1}フレーム) まで音声データがありません",            \
    "The audio data does not reach the header's length ({1} frames)")                              \
  X(kReasonChunkPadMissing, "'{1}' チャンク (奇数サイズ) の後に埋め草バイトがありません",            \
    "The '{1}' chunk (odd size) is not followed by its pad byte")                                  \
  X(kReasonUndecodedKind, "この種類の音声ファイル ({1}) は変換できません",                           \
    "Sound files of this kind ({1}) cannot be converted")                                          \
  X(kReasonCountAboveLimit, "個数 {1} は上限 {2} を超えています", "The count {1} is above the limit of {2}") \
  X(kReasonParentMissing, "親フォルダがありません", "Its parent folder does not exist")               \
  X(kReasonNotAFolder, "フォルダではありません", "Not a folder")                                     \
  X(kReasonNotWritable, "書き込みが許可されていません", "Writing is not permitted")                  \
  X(kReasonMirrorLevelIsLink, "フォルダへのシンボリックリンクです (出力はリンク先には書きません)",   \
    "A symbolic link to a folder (outputs are not written through it)")                            \
  X(kCliSkippedUndecoded, "tolvane-cli: スキップ: {1}: {2}", "tolvane-cli: skipped: {1}: {2}")       \
  X(kCliTagTextDropped,                                                                            \
    "tolvane-cli: 警告: {1}: タグの文字列が UTF-8 として正しくないため書き込みませんでした ({2})",   \
    "tolvane-cli: warning: {1}: tag text that is not valid UTF-8 was left out ({2})")
// clang-format on

namespace tolvane::text {

#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
TOLVANE_SAFETY_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kSafetyTexts[] = {TOLVANE_SAFETY_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::text

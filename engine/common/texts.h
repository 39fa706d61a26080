// The engine's texts and those both drivers share, Japanese and English, in
// one table (UTF-8). "{1}", "{2}": the arguments (catalogue.h). A new text:
// one line X(kName, "日本語", "English") in the table below; use it as
// Tr(language, text::kName, args...) or Text(text::kName, args...).
#pragma once

#include <span>

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_ENGINE_TEXTS(X)                                                                   \
  /* Progress window: the upper line and the stage texts (the lower line). */                     \
  X(kConverting, "{1}をDSD変換中", "Converting {1} to DSD")                                        \
  X(kStagePreparing, "アップサンプリングの準備中", "Preparing upsampling")                          \
  X(kStageConverting, "DSD変換中", "Converting to DSD")                                            \
  X(kStageWriting, "書き出し中", "Writing")                                                         \
  /* The overwrite question: the full path, then the question. */                                  \
  X(kOverwriteQuestion, "{1}は既に存在します。上書きしますか？", "{1} already exists. Overwrite it?") \
  X(kOverwriteCaption, "上書き確認", "Confirm overwrite")                                           \
  /* Messages: the first line names the file (or folder). */                                       \
  X(kWriteFailure, "{1}に書き込めませんでした", "Could not write {1}")                               \
  X(kWriteFailureCaption, "DSDIFFファイル書き込み失敗", "DSDIFF file not written")                    \
  X(kFolderFailure, "{1}を作成できませんでした", "Could not create {1}")                             \
  X(kNotWav, "{1}はwavファイルではありません", "{1} is not a WAV file")                              \
  X(kNotWavCaption, "wavファイル読み込み失敗", "WAV file not read")                                 \
  X(kNotSoundFile, "{1}は変換できる音声ファイルではありません", "{1} is not a sound file this program converts") \
  X(kNotSoundFileCaption, "音声ファイル読み込み失敗", "Sound file not read")                         \
  X(kUnreadable, "{1}を読み込めませんでした", "Could not read {1}")                                  \
  X(kCoefficientCaption, "係数ファイル読み込み失敗", "Coefficient file not read")                    \
  X(kCoefficientNotOpened, "{1}を開けませんでした", "Could not open {1}")                            \
  X(kCoefficientMalformed, "{1}の形式が正しくありません", "{1} is not in the right format")           \
  X(kConversionFailed, "{1}を変換できませんでした", "Could not convert {1}")                         \
  X(kConversionFailedCaption, "DSD変換失敗", "DSD conversion failed")                               \
  X(kOutputTaken,                                                                                  \
    "{1}はこの実行で別のソースからすでに書き出されています (同じ名前のソースは別のフォルダに出力してください)", \
    "{1} was already written in this run from another source (put sources of the same name into different output folders)") \
  /* The end of a run: the count of converted files. */                                            \
  X(kDone, "{1}件の処理を実行しました", "{1} file(s) processed")                                     \
  X(kDoneCaption, "処理完了", "Done")                                                               \
  /* Reasons: the second line of a message, the console's reason. */                               \
  X(kReasonNotFound, "ファイルが存在しません", "The file does not exist")                            \
  X(kReasonNotRegular, "通常のファイルではありません", "Not a regular file")                          \
  X(kReasonExtension, "拡張子が .wav でも .WAV でもありません", "The extension is neither .wav nor .WAV") \
  X(kReasonNotRiffWave, "RIFF/WAVEファイルではありません", "Not a RIFF/WAVE file")                  \
  X(kReasonNoFmt, "fmt チャンクがありません", "No fmt chunk")                                        \
  X(kReasonNoData, "data チャンクがありません", "No data chunk")                                     \
  X(kReasonFmtTooShort, "fmt チャンクが短すぎます", "The fmt chunk is too short")                    \
  X(kReasonFmtCut, "fmt チャンクが途中で終わっています", "The fmt chunk is cut short")                 \
  X(kReasonFormatTag, "フォーマットタグ {1} は対応していません (整数か浮動小数点のPCMが必要です)",     \
    "Format tag {1} is not supported (integer or floating-point PCM is needed)")                    \
  X(kReasonWavChannels, "{1}チャンネルです (1か2チャンネルまで)", "{1} channels (1 or 2 at most)")   \
  X(kReasonRate, "{1} Hzは対応していないサンプリングレートです", "{1} Hz is not a supported sampling rate") \
  X(kReasonFloatWidth, "{1}ビット浮動小数点は対応していません", "{1}-bit floating point is not supported") \
  X(kReasonIntegerWidth, "{1}ビット整数は対応していません", "{1}-bit integer is not supported")      \
  X(kReasonNanAt, "{1} 秒の位置に数でない値があります", "A value that is not a number at {1} s")     \
  X(kReasonInfiniteAt, "{1} 秒の位置に無限大の値があります", "An infinite value at {1} s")            \
  X(kReasonNanLeftAt, "{1} 秒の位置 (左チャンネル) に数でない値があります",                           \
    "A value that is not a number at {1} s (left channel)")                                        \
  X(kReasonInfiniteLeftAt, "{1} 秒の位置 (左チャンネル) に無限大の値があります",                     \
    "An infinite value at {1} s (left channel)")                                                   \
  X(kReasonNanRightAt, "{1} 秒の位置 (右チャンネル) に数でない値があります",                          \
    "A value that is not a number at {1} s (right channel)")                                       \
  X(kReasonInfiniteRightAt, "{1} 秒の位置 (右チャンネル) に無限大の値があります",                    \
    "An infinite value at {1} s (right channel)")                                                  \
  X(kReasonShort, "音声データが途中で終わっています ({1}フレーム中{2}フレーム)",                      \
    "The audio data ends early ({2} of {1} frames)")                                               \
  X(kReasonShortWithDetail, "音声データが途中で終わっています ({1}フレーム中{2}フレーム: {3})",       \
    "The audio data ends early ({2} of {1} frames: {3})")                                          \
  X(kReasonLibraryUnreadable, "読み込めませんでした ({1})", "Could not be read ({1})")              \
  X(kReasonDamaged, "デコード中にエラーが起きました ({1})", "An error occurred while decoding ({1})") \
  X(kReasonMpgNoFloat, "読み込めませんでした (浮動小数点で出力できません)",                          \
    "Could not be read (no floating-point output)")                                                \
  X(kReasonMpgFormatChanged, "デコード中にエラーが起きました (途中で形式が変わりました)",            \
    "An error occurred while decoding (the format changed within the stream)")                     \
  X(kReasonSoundChannels, "チャンネル数が{1}です (2チャンネルまで)", "{1} channels (2 at most)")      \
  X(kReasonEightBit, "8ビット整数は対応していません", "8-bit integer is not supported")              \
  X(kReasonEncoding, "対応していない符号化形式です ({1})", "An encoding that is not supported ({1})") \
  X(kReasonUnknownLength, "長さがわかりません", "The length is unknown")                             \
  X(kReasonUnsupportedKind, "対応していない種類のファイルです", "A kind of file that is not supported") \
  X(kReasonChanged, "一覧に加えた後でファイルが変わりました", "The file changed after it was added to the list") \
  X(kReasonOutOfMemory, "メモリが足りません", "Not enough memory")                                   \
  X(kReasonNoSpace, "ディスクの空き容量が足りません", "Not enough free disk space")                   \
  X(kReasonNoSpaceNeeded, "ディスクの空き容量が足りません (必要 {1}, 空き {2})",                      \
    "Not enough free disk space ({1} needed, {2} free)")                                           \
  X(kReasonFileTooLarge, "ファイルサイズの上限を超えました", "The file size limit was exceeded")       \
  X(kReasonChannelTooShort, "チャンネルの長さが足りません", "A channel is too short")                 \
  X(kReasonDsfWriteFailed, "DSFファイルを書き込めませんでした", "Could not write the DSF file")       \
  X(kReasonDsfWriteFailedWith, "DSFファイルを書き込めませんでした ({1})", "Could not write the DSF file ({1})") \
  X(kReasonBitWorkFileUnread, "1ビットの作業ファイルを読み込めませんでした", "Could not read a 1-bit work file") \
  X(kReasonBitWorkFileLength, "1ビットの作業ファイルの長さが合いません ({1}バイトのはずが{2}バイト)", \
    "A 1-bit work file has the wrong length ({2} bytes instead of {1})")                           \
  X(kReasonZeroRate, "サンプリング周波数が0です", "The sampling frequency is 0")                     \
  /* Coefficient files: which line, section or coefficient is wrong. */                            \
  X(kReasonLineEmpty, "{1}行目が空です (数値が必要です)", "Line {1} is empty (a number is needed)")   \
  X(kReasonLineNotNumber, "{1}行目は数値ではありません", "Line {1} is not a number")                  \
  X(kReasonLineNotNumberQuoted, "{1}行目「{2}」は数値ではありません", "Line {1} (\"{2}\") is not a number") \
  X(kReasonLineNotFinite, "{1}行目の値は有限の数ではありません", "The value on line {1} is not a finite number") \
  X(kReasonLineNotFiniteQuoted, "{1}行目の値「{2}」は有限の数ではありません",                        \
    "The value on line {1} (\"{2}\") is not a finite number")                                      \
  X(kReasonSectionUnstable, "{1}番目のセクションの極が単位円の内側にありません (極の大きさ {2})",     \
    "The poles of section {1} are not inside the unit circle (pole magnitude {2})")                \
  X(kReasonDenominatorUnstable,                                                                    \
    "分母の極が単位円の内側にありません (次数{1}の反射係数 {2}、絶対値は1未満が必要です)",           \
    "The denominator's poles are not inside the unit circle (reflection coefficient {2} at degree {1}; its magnitude must be below 1)") \
  X(kReasonOrderAboveLimit, "低精度では次数は12までです", "Low precision takes an order of 12 at most") \
  /* CUE sheets: what is wrong on which line. */                                                   \
  X(kReasonCueNotText, "{1}行目: 文字コードを読み取れません", "Line {1}: the text's encoding cannot be read") \
  X(kReasonCueBadCommand, "{1}行目: 書式が正しくありません", "Line {1}: malformed")                    \
  X(kReasonCueBadTimestamp, "{1}行目: 時刻が正しくありません", "Line {1}: not a valid time")           \
  X(kReasonCueTrackOutsideFile, "{1}行目: FILEより前にTRACKがあります", "Line {1}: a TRACK before any FILE") \
  X(kReasonCueIndexOutsideTrack, "{1}行目: TRACKの外にINDEXがあります", "Line {1}: an INDEX outside a TRACK") \
  X(kReasonCueBadTrackNumber, "{1}行目: トラック番号が正しくありません", "Line {1}: a wrong track number") \
  X(kReasonCueNoIndex01, "{1}行目: INDEX 01がありません", "Line {1}: the track has no INDEX 01")      \
  X(kReasonCueOverlap, "{1}行目: INDEXが前のINDEXと重なっています", "Line {1}: the INDEX is not after the one before it") \
  X(kReasonCueNoTracks, "{1}行目: トラックがありません", "Line {1}: the sheet has no tracks")        \
  X(kReasonCueMissingFile, "{1}行目: {2}がありません", "Line {1}: {2} does not exist")             \
  X(kReasonCueFile, "{1}行目: {2}は変換できる音声ファイルではありません",                               \
    "Line {1}: {2} is not a sound file that can be converted")                                     \
  X(kReasonCueRateChange, "{1}行目: サンプリングレートが前のファイルと違います",                        \
    "Line {1}: the sampling rate differs from the file before")                                    \
  X(kReasonCueIndexBeyondFile, "{1}行目: INDEXがファイルの長さを超えています",                         \
    "Line {1}: the INDEX lies beyond the end of its file") \
  /* Source checks, coefficient limits, the output root, mirror folders. */ \
  X(kReasonHeaderLengthMissing, "ヘッダーの長さ ({1}フレーム) まで音声データがありません", \
    "The audio data does not reach the header's length ({1} frames)") \
  X(kReasonChunkPadMissing, "'{1}' チャンク (奇数サイズ) の後に埋め草バイトがありません", \
    "The '{1}' chunk (odd size) is not followed by its pad byte") \
  X(kReasonUndecodedKind, "この種類の音声ファイル ({1}) は変換できません", \
    "Sound files of this kind ({1}) cannot be converted") \
  X(kReasonCountAboveLimit, "個数 {1} は上限 {2} を超えています", "The count {1} is above the limit of {2}") \
  X(kReasonParentMissing, "親フォルダがありません", "Its parent folder does not exist") \
  X(kReasonNotAFolder, "フォルダではありません", "Not a folder") \
  X(kReasonNotWritable, "書き込みが許可されていません", "Writing is not permitted") \
  X(kReasonMirrorLevelIsLink, "フォルダへのシンボリックリンクです (出力はリンク先には書きません)", \
    "A symbolic link to a folder (outputs are not written through it)") \
  /* Sources read through FFmpeg, DSD sources. */ \
  /* Reasons of a refused or failed source. */ \
  X(kReasonNoAudioStream, "音声ストリームがありません", "The file holds no audio stream") \
  X(kReasonNotDsd, "DSFまたはDSDIFFファイルではありません", "Not a DSF or DSDIFF file") \
  X(kReasonDsdHeader, "DSDファイルのヘッダーが壊れています ({1})", "The DSD file's header is damaged ({1})") \
  X(kReasonDsdRate, "対応していないDSDのサンプリングレートです ({1} Hz)", \
    "A DSD sampling rate that is not supported ({1} Hz)") \
  X(kReasonDsdCut, "音声データが途中で終わっています ({1}バイト中{2}バイト)", \
    "The audio data ends early ({2} of {1} bytes)") \
  X(kReasonDst, "DST圧縮のDSDIFFには対応していません", "DST-compressed DSDIFF is not supported") \
  X(kReasonDecimatorUnreadable, "DSDの間引きフィルターを読み込めませんでした ({1})", \
    "The DSD decimation filter could not be read ({1})") \
  X(kReasonDecoderExtra, "デコーダーが宣言より多いフレームを返しました ({1}フレーム中{2}フレーム)", \
    "The decoder gave more frames than the file declares ({2} for {1})") \
  X(kReasonStreamFormatChanged, "ストリームの途中で形式が変わりました", "The format changes within the stream") \
  /* Notes a driver shows for a listed source at its verbose level. */ \
  X(kNoteLossy, "非可逆圧縮の音源です", "The source is lossy") \
  X(kNoteRemodulation, "入力と同じDSDレートへの再変調です", "Re-modulation to the source's own DSD rate")
// clang-format on

namespace tolvane::text {

// Turns one table line into one constant: the kDone line becomes a TextEntry named kDone, holding
// "kDone" and its two texts. The inline keyword gives the whole program a single object per entry,
// which Status::Because relies on, as it compares addresses and not words. The number in a
// placeholder is the argument's position, so both languages must number alike even where their
// word order differs: kReasonShort takes the expected count first and the count found second, and
// its English text reads "{2} of {1}".
#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
// No semicolon follows, because each expanded entry brings its own. The entries have to be defined
// before the same list is expanded again into kEngineTexts, which takes their addresses in table
// order; a line added to the table therefore reaches both, and a name used twice fails to compile
// as a redefinition. Inside the table, notes must stay in the block form and each line but the
// last must end in a backslash: lines are joined before comments are removed, so a note running to
// the end of its line would swallow the rest of the table.
TOLVANE_ENGINE_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

// Every entry above, for checks over the whole table.
#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kEngineTexts[] = {TOLVANE_ENGINE_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::text

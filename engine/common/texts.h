// The texts the engine and both drivers share, in one place (UTF-8). The
// window's own texts (captions, headings, labels) are in resources/texts.h,
// the console's in cli/.
#pragma once

namespace tolvane::text {

// Progress window: the upper line is the source path followed by this.
inline constexpr char kConvertingSuffix[] = "をDSD変換中";
// Stage texts (the progress window's lower line).
inline constexpr char kStagePreparing[] = "アップサンプリングの準備中";
inline constexpr char kStageConverting[] = "DSD変換中";
inline constexpr char kStageWriting[] = "書き出し中";

// Overwrite question: the full path followed by the text.
inline constexpr char kOverwriteQuestion[] = "は既に存在します。上書きしますか？";
inline constexpr char kOverwriteCaption[] = "上書き確認";

// A work or output file that could not be opened or written.
inline constexpr char kWriteFailureSuffix[] = "に書き込めませんでした";
inline constexpr char kWriteFailureCaption[] = "DSDIFFファイル書き込み失敗";
// The target folder that could not be made.
inline constexpr char kFolderFailureSuffix[] = "を作成できませんでした";

// A source the probe refuses: the path followed by the text, then a second
// line with the reason.
inline constexpr char kNotWavSuffix[] = "はwavファイルではありません";
inline constexpr char kNotWavCaption[] = "wavファイル読み込み失敗";
// The same for the other kinds of source (FLAC, AIFF, MP3, ...).
inline constexpr char kNotSoundFileSuffix[] = "は変換できる音声ファイルではありません";
inline constexpr char kNotSoundFileCaption[] = "音声ファイル読み込み失敗";
// A listed source that could no longer be read.
inline constexpr char kUnreadableSuffix[] = "を読み込めませんでした";

// Coefficient files.
inline constexpr char kCoefficientCaption[] = "係数ファイル読み込み失敗";
inline constexpr char kCoefficientNotOpenedSuffix[] = "を開けませんでした";
inline constexpr char kCoefficientMalformedSuffix[] = "の形式が正しくありません";

// End of a run: the count in decimal followed by the text.
inline constexpr char kDoneSuffix[] = "件の処理を実行しました";
inline constexpr char kDoneCaption[] = "処理完了";

// Reasons (the second line of a message, or the console's "理由").
inline constexpr char kReasonNotFound[] = "ファイルが存在しません";
inline constexpr char kReasonNotRegular[] = "通常のファイルではありません";
inline constexpr char kReasonExtension[] = "拡張子が .wav でも .WAV でもありません";
inline constexpr char kReasonNotRiffWave[] = "RIFF/WAVEファイルではありません";
inline constexpr char kReasonNoFmt[] = "fmt チャンクがありません";
inline constexpr char kReasonNoData[] = "data チャンクがありません";
inline constexpr char kReasonOutOfMemory[] = "メモリが足りません";
inline constexpr char kReasonNoSpace[] = "ディスクの空き容量が足りません";
inline constexpr char kReasonFileTooLarge[] = "ファイルサイズの上限を超えました";
inline constexpr char kReasonOrderAboveLimit[] = "低精度では次数は12までです";
inline constexpr char kReasonChanged[] = "一覧に加えた後でファイルが変わりました";

}  // namespace tolvane::text

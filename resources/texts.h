// The window program's own texts, in one place. UTF-8.
#pragma once

namespace tolvane::ui::text {

inline constexpr char kMainCaption[] = "Tolvane";
inline constexpr char kProgressCaption[] = "DSD変換中";

// File list headings, column 0 to 4.
inline constexpr const char* kColumnHeadings[5] = {
    "ファイル名", "サンプリングレート", "ビット数", "ファイルパス", "ファイルサイズ"};

inline constexpr char kFolderPickerTitle[] = "フォルダの選択";

inline constexpr char kNotWavSuffix[] = "はwavファイルではありません";
inline constexpr char kNotWavCaption[] = "wavファイル読み込み失敗";

inline constexpr char kDoneSuffix[] = "件の処理を実行しました";
inline constexpr char kDoneCaption[] = "処理完了";

}  // namespace tolvane::ui::text

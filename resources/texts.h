// The window program's own texts, in one place. UTF-8.
#pragma once

namespace tolvane::ui::text {

inline constexpr char kMainCaption[] = "Tolvane";
inline constexpr char kProgressCaption[] = "DSD変換中";

// File list headings, column 0 to 4.
inline constexpr const char* kColumnHeadings[5] = {
    "ファイル名", "サンプリングレート", "ビット数", "ファイルパス", "ファイルサイズ"};

inline constexpr char kFolderPickerTitle[] = "フォルダの選択";

// The texts the window shares with the engine and the console (messages,
// stage texts, the completion count) are in engine/texts.h.

}  // namespace tolvane::ui::text

// The window program's own texts, in one place. UTF-8.
#pragma once

namespace tolvane::ui::text {

inline constexpr char kMainCaption[] = "Tolvane";
inline constexpr char kProgressCaption[] = "DSD変換中";

// File list headings, column 0 to 4.
inline constexpr const char* kColumnHeadings[5] = {
    "ファイル名", "サンプリングレート", "ビット数", "ファイルパス", "ファイルサイズ"};

inline constexpr char kFolderPickerTitle[] = "フォルダの選択";

// The output format box's label and entries (DSDIFF first, the default).
inline constexpr char kFormatLabel[] = "出力形式";
inline constexpr const char* kFormatEntries[2] = {"DSDIFF", "DSF"};

// Adding files without a drop: the list's context menu (and its keys).
inline constexpr char kAddFilesAction[] = "ファイルを追加...";
inline constexpr char kAddFolderAction[] = "フォルダを追加...";
inline constexpr char kRemoveAction[] = "削除";
inline constexpr char kAddFilesTitle[] = "追加するファイルの選択";
inline constexpr char kAddFolderTitle[] = "追加するフォルダの選択";
// The name filter of the file dialog: every kind of source the engine
// reads (IsSourceFileName), then everything.
inline constexpr char kSourceFilterName[] = "音声ファイル";
inline constexpr char kAllFilesFilter[] = "すべてのファイル (*)";
inline constexpr const char* kSourceExtensions[] = {
    "wav", "flac", "aif", "aiff", "aifc", "w64", "caf", "rf64", "ogg", "oga", "opus", "mp3",
    "m4a", "mp4", "alac", "wv", "ape", "tta", "wma", "dsf", "dff"};

// Shown over the empty file list.
inline constexpr char kEmptyListHint[] =
    "ここにファイルやフォルダをドロップしてください\n"
    "(右クリックか Ctrl+O でファイルを選んで追加することもできます)";

// The texts the window shares with the engine and the console (messages,
// stage texts, the completion count) are in engine/common/texts.h.

}  // namespace tolvane::ui::text

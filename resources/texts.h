// The window program's own texts, Japanese and English (UTF-8). The texts
// it shares with the engine and the console (messages, stage texts, the
// completion count) are in engine/common/texts.h.
//
// The texts of the forms (main_window.ui, progress_window.ui) are here too,
// their Japanese exactly as the forms hold them: the build writes the
// window's Qt translation (tolvane_en.ts, then .qm) from this table, so the
// forms show the English of the same entries. A new text: one line
// X(kName, "日本語", "English"); a new form text also goes into the .ui file
// in its Japanese.
#pragma once

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_WINDOW_TEXTS(X)                                                                    \
  X(kMainCaption, "Tolvane", "Tolvane")                                                           \
  X(kProgressCaption, "DSD変換中", "Converting to DSD")                                            \
  /* File list headings, column 0 to 4. */                                                        \
  X(kHeadingName, "ファイル名", "File name")                                                       \
  X(kHeadingRate, "サンプリングレート", "Sampling rate")                                           \
  X(kHeadingBits, "ビット数", "Bits")                                                             \
  X(kHeadingPath, "ファイルパス", "File path")                                                     \
  X(kHeadingSize, "ファイルサイズ", "File size")                                                   \
  /* Audio of a dropped folder the program does not decode: one box a drop. */                     \
  X(kSkippedUndecodedText, "次の音声ファイルは変換できないため一覧に加えませんでした:\n{1}",          \
    "These sound files cannot be converted and were not added to the list:\n{1}")                 \
  X(kSkippedUndecodedLine, "{1}: {2}", "{1}: {2}")                                                 \
  /* The form texts: labels, buttons, the precision box's entries. */                             \
  X(kRateLabel, "サンプリングレート", "Sampling rate")                                             \
  X(kRunAllButton, "全て実行", "Run all")                                                          \
  X(kDeleteAllButton, "全て削除", "Remove all")                                                    \
  X(kRunButton, "実行", "Run")                                                                    \
  X(kDeleteButton, "削除", "Remove")                                                              \
  X(kPrecisionLabel, "精度", "Precision")                                                         \
  X(kHighPrecision, "高精度", "High")                                                             \
  X(kLowPrecision, "低精度", "Low")                                                               \
  X(kFormatLabel, "出力形式", "Output format")                                                     \
  X(kOutputLabel, "出力先", "Output")                                                           \
  X(kBrowseButton, "参照", "Browse")                                                              \
  /* Gapless albums: the tracks of a folder converted as one stream. */                           \
  X(kGaplessBox, "ギャップレス", "Gapless")                                                        \
  X(kGaplessTip, "同じフォルダで続く曲を一つの流れとして変換し、曲間に継ぎ目を残しません",          \
    "Converts the consecutive tracks of a folder as one stream, leaving no click at the joins")   \
  X(kAbortButton, "中止", "Stop")                                                                 \
  X(kFolderPickerTitle, "フォルダの選択", "Choose a folder")                                       \
  /* Adding files without a drop: the list's context menu (and its keys). */                      \
  X(kAddFilesAction, "ファイルを追加...", "Add files...")                                          \
  X(kAddFolderAction, "フォルダを追加...", "Add folder...")                                        \
  X(kRemoveAction, "削除", "Remove")                                                              \
  X(kAddFilesTitle, "追加するファイルの選択", "Choose files to add")                               \
  X(kAddFolderTitle, "追加するフォルダの選択", "Choose a folder to add")                            \
  /* The file dialog's filters: every kind of source, then everything. */                         \
  X(kSourceFilter, "音声ファイル ({1})", "Sound files ({1})")                                      \
  X(kAllFilesFilter, "すべてのファイル (*)", "All files (*)")                                      \
  /* Shown over the empty file list. */                                                           \
  X(kEmptyListHint,                                                                               \
    "ここにファイルやフォルダをドロップしてください\n"                                             \
    "(右クリックか Ctrl+O でファイルを選んで追加することもできます)",                              \
    "Drop files or folders here\n"                                                                \
    "(or right-click or press Ctrl+O to choose files to add)")                                    \
  /* The end message's second line and its button that opens the folder. */                      \
  X(kDoneFolderLine, "出力先: {1}", "Output folder: {1}")                                          \
  X(kOpenFolderButton, "出力先を開く", "Open output folder")                                       \
  /* The overwrite question's answers that hold for the rest of the run. */                       \
  X(kYesToAll, "すべてはい", "Yes to all")                                                         \
  X(kNoToAll, "すべていいえ", "No to all")                                                         \
  /* Two rows of a run that would write one output: the later is refused. */                      \
  X(kCollisionCaption, "出力ファイル名の重複", "Output names collide")                             \
  X(kCollisionText, "{1}は{2}と同じ出力ファイルになるため変換しません\n出力: {3}",                 \
    "{1} is not converted: it would write the same output as {2}\nOutput: {3}")                   \
  /* The output field's button that clears it, and its text while empty. */                       \
  X(kOutputDefaultAction, "既定の出力先に戻す", "Back to the default output place")                \
  X(kOutputDefaultHint, "(既定: 作業フォルダ)", "(default: the working folder)")                    \
  /* The progress window's line for the whole run: files ended, time left. */                     \
  X(kTotalLine, "全体 {1}/{2}件  残り {3}", "Total {1}/{2} files  {3} left")                       \
  /* The list's tooltip of a row: the whole path, the playing time, the kind. */                  \
  X(kRowTooltip, "{1}\n再生時間: {2}\n種類: {3}", "{1}\nDuration: {2}\nKind: {3}")                \
  /* The command line. */                                                                         \
  X(kWindowUsage,                                                                                 \
    "使い方: tolvane [--user-folder] [--] [PATH...]\n"                                            \
    "  PATH           一覧に加えるファイルかフォルダ (ドロップしたときと同じ)\n"                   \
    "  --user-folder  ユーザーごとの作業フォルダ ($TOLVANE_WORK_DIR、なければ\n"                  \
    "                 ${XDG_DATA_HOME:-~/.local/share}/tolvane) で動く。足りない係数\n"           \
    "                 ファイルは付属の係数から入れる\n",                                           \
    "usage: tolvane [--user-folder] [--] [PATH...]\n"                                             \
    "  PATH           a file or folder to add to the list (as a drop does)\n"                     \
    "  --user-folder  work in the per-user folder ($TOLVANE_WORK_DIR, else\n"                     \
    "                 ${XDG_DATA_HOME:-~/.local/share}/tolvane); coefficient files\n"             \
    "                 missing there are copied from the shipped set\n")                           \
  X(kWindowUnknownOption, "不明なオプションです: {1}", "Unknown option: {1}")                       \
  X(kWindowUsageError, "tolvane: {1}\n", "tolvane: {1}\n")                                         \
  X(kWindowNoUserFolder, "tolvane: 作業フォルダを用意できません: {1}\n",                            \
    "tolvane: cannot prepare the work folder: {1}\n")                                             \
  X(kWindowCoefficientsLine,                                                                      \
    "係数ファイルは作業ディレクトリにあればそこから、なければ付属の係数 ({1}) から\n"              \
    "読みます (--user-folder のときはユーザーごとの作業フォルダから)\n",                           \
    "Coefficient files are read from the working directory when it holds any, else\n"            \
    "from the shipped set ({1}); with --user-folder from the per-user folder\n")                  \
  X(kWindowNoShippedSet, "見つかりません", "not found")
// clang-format on

namespace tolvane::ui::text {

#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
TOLVANE_WINDOW_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kWindowTexts[] = {TOLVANE_WINDOW_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

// File list headings, column 0 to 4.
inline constexpr const TextEntry* kColumnHeadings[5] = {&kHeadingName, &kHeadingRate,
                                                        &kHeadingBits, &kHeadingPath,
                                                        &kHeadingSize};

}  // namespace tolvane::ui::text

// The window's texts that came with its own features (the output folder
// in the end message, the overwrite answers for all, the refused output
// names, the total line, the list's tooltip, the saved settings), each with
// its Japanese and its English wording, so that they move into the text
// catalogue in one step. The window shows the Japanese.
#pragma once

namespace tolvane::ui::text {

struct WindowText {
  const char* id;
  const char* ja;
  const char* en;
};

// The end message: a second line with the folder the outputs went to, and
// the button that opens it.
inline constexpr WindowText kDoneFolderLine{"done.folder", "出力先: ", "Output folder: "};
inline constexpr WindowText kOpenFolderButton{"done.open", "出力先を開く", "Open output folder"};

// The overwrite question's two answers that hold for the rest of the run.
inline constexpr WindowText kYesToAll{"overwrite.yes_all", "すべてはい", "Yes to all"};
inline constexpr WindowText kNoToAll{"overwrite.no_all", "すべていいえ", "No to all"};

// Two sources of one run that would give one output file: the later one is
// refused before any work. Text: later source, the middle, earlier source,
// the tail, the output.
inline constexpr WindowText kCollisionCaption{"collision.caption", "出力ファイル名の重複",
                                              "Output names collide"};
inline constexpr WindowText kCollisionMiddle{"collision.middle", "は次のファイルと同じ出力になるため変換しません: ",
                                             " is not converted: it gives the same output as "};
inline constexpr WindowText kCollisionOutput{"collision.output", "\n出力: ", "\nOutput: "};

// The output field's action that clears it back to the default.
inline constexpr WindowText kOutputDefaultAction{"output.default", "既定の出力先に戻す",
                                                 "Back to the default output folder"};
inline constexpr WindowText kOutputDefaultHint{
    "output.default_hint", "(既定: 作業フォルダ)", "(default: the working folder)"};

// The progress window's total line: files ended of the run, time left.
inline constexpr WindowText kTotalHead{"total.head", "全体 ", "Total "};
inline constexpr WindowText kTotalFiles{"total.files", "件  残り ", " files  left "};

// The list's tooltip: the whole path, then these.
inline constexpr WindowText kTooltipDuration{"tip.duration", "再生時間: ", "Duration: "};
inline constexpr WindowText kTooltipKind{"tip.kind", "種類: ", "Kind: "};

inline const char* Ja(const WindowText& t) { return t.ja; }

}  // namespace tolvane::ui::text

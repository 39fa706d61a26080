// The console's own texts, Japanese and English (UTF-8); the texts it
// shares with the engine and the window are in engine/common/texts.h. A new
// text: one line X(kName, "日本語", "English") below, used as
// Tr(language, text::kName, args...).
#pragma once

#include "engine/common/catalogue.h"

// clang-format off
#define TOLVANE_CLI_TEXTS(X)                                                                       \
  X(kCliUsage,                                                                                    \
    "使い方: tolvane-cli [-r DSD16|DSD32|DSD64|DSD128|DSD256|DSD512|DSD1024|DSD2048]\n"            \
    "                    [-p high|low] [-f dff|dsf] [-o DIR] [-c DIR] [-j N] [-y|-n]\n"          \
    "                    [-q|-v] PATH...\n"                                                     \
    "       tolvane-cli --help | --version\n"                                                   \
    "\n"                                                                                          \
    "PCMの音声ファイルを1ビットDSDに変換し、DSDIFF (.dff) か DSF (.dsf) に書き出します。\n"         \
    "PATH にはファイルかフォルダを指定します。フォルダはサブフォルダまで探され、\n"                 \
    "拡張子が .wav か .WAV のファイルと、FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg\n"                  \
    "(Vorbis, Opus), MP3, ALAC/AAC (MP4), WavPack, Monkey's Audio, TTA, WMA, DSF,\n"              \
    "DSDIFF のファイル (.flac .aif .aiff .aifc .w64 .caf .rf64 .ogg .oga .opus .mp3\n"            \
    ".m4a .mp4 .alac .wv .ape .tta .wma .dsf .dff、大文字小文字を問わず) が変換され\n"            \
    "ます。DSDのファイルはPCMに戻してから変換し直します (同じレートへの再変調も\n"                \
    "できます)。モノラルのファイルは両チャンネルに同じ音を入れて変換します。\n"                   \
    "タグとカバー画像は出力に引き継がれます。\n"                                                  \
    "\n"                                                                                          \
    "出力先: 名前を指定したファイルは -o のフォルダに、-o がなければ作業ディレクトリの下の\n"     \
    "ソースを含むフォルダと同じ名前のフォルダに書き出され、フォルダで指定したファイルは\n"       \
    "出力フォルダ (-o、なければ作業ディレクトリ) の下に、そのフォルダの名前から同じ階層で\n"     \
    "書き出されます (足りないフォルダは作られます)。\n"                                          \
    "例: tolvane-cli -o ~/dsd ~/Music/AlbumA → ~/dsd/AlbumA/Disc 1/01_DSD64.dff\n"                 \
    "\n"                                                                                          \
    "  -r, --rate RATE          DSDレート (既定: DSD64)\n"                                         \
    "  -p, --precision MODE     high (高精度, FIR) か low (低精度, IIR) (既定: high)\n"            \
    "  -f, --format FORMAT      出力形式: dff (DSDIFF) か dsf (DSF) (既定: dff)\n"                 \
    "  -o, --output DIR         出力フォルダ (既定: 作業ディレクトリ)\n"                           \
    "  -c, --coefficients DIR   係数ファイルのフォルダ (既定: 作業ディレクトリに係数ファイルが\n"  \
    "                           あればそこ、なければ付属の係数)\n"                                \
    "  -j, --jobs N             同時に変換するファイル数 (既定: {1}。\n"                           \
    "                           プロセッサ数の半分、空きメモリに収まる数まで)\n"                   \
    "  -y, --yes                既存のファイルを確認せずに上書きする\n"                             \
    "  -n, --no                 既存のファイルは上書きせず、変換しない\n"                           \
    "                           (どちらもなければ変換の前に端末で確認し、\n"                        \
    "                           端末でなければ上書きしない)\n"                                     \
    "      --gapless            フォルダごとに、サンプリングレートとチャンネル数の同じファイルを\n"  \
    "                           続けて一つの流れとして変換する (曲間にクリックがない)\n"        \
    "  -q, --quiet              エラーと最後の件数の行だけを表示する\n"                          \
    "  -v, --verbose            ファイルごとに制限したサンプル数と変換時間も表示する\n"          \
    "  -h, --help               この説明を表示する\n"                                              \
    "      --version            バージョンと係数ファイルのフォルダを表示する\n"                  \
    "\n"                                                                                          \
    "係数ファイル (-c がなければ次のフォルダから読まれます: {2}):\n"                               \
    "  FIRFilter.dat                 常に必要 (チャンネル分割と高精度)\n"                          \
    "  IIRFilter.dat                 -p low のとき必要\n"                                         \
    "  NoiseShapingCoeff_DSD<N>.dat  レートごとのノイズシェーピング係数\n"                        \
    "                                (例: DSD128 なら NoiseShapingCoeff_DSD128.dat)。\n"           \
    "                                あればこちらが優先されます\n"                                 \
    "  NoiseShapingCoeff.dat         レートごとのファイルがないときに使う共通の係数\n"             \
    "\n"                                                                                          \
    "標準出力には書き出したファイルのパスだけを1行に1つずつ表示し、進行状況、メッセージ\n"       \
    "と最後の件数の行は標準エラーに表示します。\n"                                              \
    "終了コード: 0 すべて変換したかスキップした (既存の出力を残した),\n"                          \
    "            1 変換できなかったファイルがある, 2 コマンドラインの誤り,\n"                      \
    "            130 Ctrl-C で中止した (SIGTERM では 143, SIGHUP では 129)\n",                    \
    "usage: tolvane-cli [-r DSD16|DSD32|DSD64|DSD128|DSD256|DSD512|DSD1024|DSD2048]\n"            \
    "                   [-p high|low] [-f dff|dsf] [-o DIR] [-c DIR] [-j N] [-y|-n]\n"           \
    "                   [-q|-v] PATH...\n"                                                      \
    "       tolvane-cli --help | --version\n"                                                   \
    "\n"                                                                                          \
    "Converts PCM sound files to 1-bit DSD and writes DSDIFF (.dff) or DSF (.dsf).\n"              \
    "PATH is a file or a folder. Folders are searched with their sub-folders for\n"               \
    "files ending in .wav or .WAV and for FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg\n"                 \
    "(Vorbis, Opus), MP3, ALAC/AAC (MP4), WavPack, Monkey's Audio, TTA, WMA, DSF and\n"           \
    "DSDIFF files (.flac .aif .aiff .aifc .w64 .caf .rf64 .ogg .oga .opus .mp3 .m4a\n"            \
    ".mp4 .alac .wv .ape .tta .wma .dsf .dff, in any case). DSD files are turned\n"               \
    "back into PCM and converted again (to their own rate too: a re-modulation).\n"               \
    "A mono file is converted with the same sound in both channels. Tags and cover\n"             \
    "pictures are carried over to the output.\n"                                                  \
    "\n"                                                                                          \
    "Where outputs go: a file named on the command line goes into the -o folder or,\n"          \
    "without -o, into a folder of the working directory named after the folder that\n"          \
    "holds it, and the files found in a named folder go below the -o folder (or the\n"          \
    "working directory) in the same tree, starting with that folder's own name\n"              \
    "(missing folders are made).\n"                                                             \
    "Example: tolvane-cli -o ~/dsd ~/Music/AlbumA -> ~/dsd/AlbumA/Disc 1/01_DSD64.dff\n"           \
    "\n"                                                                                          \
    "  -r, --rate RATE          DSD rate (default: DSD64)\n"                                       \
    "  -p, --precision MODE     high (high precision, FIR) or low (low precision, IIR)\n"          \
    "                           (default: high)\n"                                                \
    "  -f, --format FORMAT      output format: dff (DSDIFF) or dsf (DSF) (default: dff)\n"         \
    "  -o, --output DIR         output folder (default: the working directory)\n"                  \
    "  -c, --coefficients DIR   folder of the coefficient files (default: the working\n"           \
    "                           directory when it holds coefficient files, else the\n"            \
    "                           shipped set)\n"                                                   \
    "  -j, --jobs N             files converted at once (default: {1}; half the\n"                 \
    "                           processors, at most what free memory holds)\n"                    \
    "  -y, --yes                overwrite existing files without asking\n"                         \
    "  -n, --no                 keep existing files and do not convert them\n"                     \
    "                           (with neither, ask on the terminal before converting;\n"          \
    "                           without a terminal, keep them)\n"                                 \
    "      --gapless            convert the files of each folder that share sample rate and\n"  \
    "                           channels as one stream (no click between tracks)\n"            \
    "  -q, --quiet              show only errors and the final count line\n"                    \
    "  -v, --verbose            also show each file's limited samples and conversion time\n"    \
    "  -h, --help               show this text\n"                                                 \
    "      --version            show the version and the coefficient folder\n"                  \
    "\n"                                                                                          \
    "Coefficient files (read from this folder when -c is not given: {2}):\n"                       \
    "  FIRFilter.dat                 always needed (channel split and high precision)\n"           \
    "  IIRFilter.dat                 needed for -p low\n"                                         \
    "  NoiseShapingCoeff_DSD<N>.dat  noise-shaping coefficients for one rate\n"                   \
    "                                (e.g. NoiseShapingCoeff_DSD128.dat for DSD128);\n"           \
    "                                used first when present\n"                                   \
    "  NoiseShapingCoeff.dat         the common coefficients, used when there is no\n"             \
    "                                file for the rate\n"                                         \
    "\n"                                                                                          \
    "Standard output gets only the paths of the files written, one a line; the\n"               \
    "progress, the messages and the final count line go to standard error.\n"                   \
    "Exit status: 0 everything converted or skipped (existing outputs kept),\n"                   \
    "             1 a file could not be converted, 2 a command-line error,\n"                     \
    "             130 stopped by Ctrl-C (143 for SIGTERM, 129 for SIGHUP)\n")                     \
  /* Command-line errors. */                                                                      \
  X(kCliUsageError, "tolvane-cli: {1}\n詳しくは tolvane-cli --help\n",                              \
    "tolvane-cli: {1}\nSee tolvane-cli --help\n")                                                 \
  X(kCliUnknownOption, "不明なオプションです: {1}", "Unknown option: {1}")                          \
  X(kCliNeedsValue, "{1} には値が必要です", "{1} needs a value")                                    \
  X(kCliBadRate, "レートは DSD16, DSD32, DSD64, DSD128, DSD256, DSD512, DSD1024, DSD2048 のどれかです: {1}", \
    "The rate is one of DSD16, DSD32, DSD64, DSD128, DSD256, DSD512, DSD1024, DSD2048: {1}")      \
  X(kCliBadPrecision, "精度は high か low です: {1}", "The precision is high or low: {1}")          \
  X(kCliBadFormat, "出力形式は dff か dsf です: {1}", "The output format is dff or dsf: {1}")        \
  X(kCliBadJobs, "同時に変換するファイル数は 1 から 1024 までの整数です: {1}",                      \
    "The number of files at once is a whole number from 1 to 1024: {1}")                          \
  X(kCliEmptyFolder, "{1} のフォルダが空です", "The folder of {1} is empty")                         \
  X(kCliYesAndNo, "-y と -n は同時に指定できません", "-y and -n cannot be given together")          \
  X(kCliQuietAndVerbose, "-q と -v は同時に指定できません", "-q and -v cannot be given together")   \
  /* --version, the line after "tolvane-cli 0.1": the folder a run without -c reads. */         \
  X(kCliVersionCoefficients, "係数ファイルのフォルダ: {1}", "coefficient folder: {1}")               \
  /* Before the first file (not with -q): the root every output goes below; the second */        \
  /* form when it is the working directory (no -o). */                                          \
  X(kCliOutputFolder, "tolvane-cli: 出力先: {1}", "tolvane-cli: output folder: {1}")              \
  X(kCliOutputFolderWorking, "tolvane-cli: 出力先: {1} (作業ディレクトリ)",                          \
    "tolvane-cli: output folder: {1} (the working directory)")                                    \
  /* -v, per converted file: source, wall seconds, times real time, samples limited, */         \
  /* the modulator's peak input in dBFS of the source. */                                       \
  X(kCliFileReport, "tolvane-cli: {1}: {2} 秒 (実時間の {3} 倍), 制限 {4} サンプル, 最大 {5} dBFS",    \
    "tolvane-cli: {1}: {2} s ({3} x real time), {4} samples limited, peak {5} dBFS")              \
  /* -v, per converted file: a note on its source (lossy, re-modulated). */                      \
  X(kCliSourceNote, "tolvane-cli: {1}: 注: {2}", "tolvane-cli: {1}: note: {2}")                   \
  X(kCliNoPaths, "変換するファイルかフォルダを指定してください", "Name the files or folders to convert") \
  /* Coefficient files checked before the first job. */                                           \
  X(kCliCoefficientNotOpened, "tolvane-cli: 係数ファイルを開けません: {1}{2}",                      \
    "tolvane-cli: cannot open a coefficient file: {1}{2}")                                        \
  X(kCliCoefficientMalformed, "tolvane-cli: 係数ファイルの形式が正しくありません: {1}{2}",           \
    "tolvane-cli: a coefficient file is not in the right format: {1}{2}")                         \
  X(kCliNoPerRateFile, " ({1} もありません)", " (nor is there {1})")                               \
  X(kCliDetail, " ({1})", " ({1})")                                                               \
  X(kCliCoefficientHint,                                                                          \
    "tolvane-cli: 係数ファイルのフォルダは -c で指定します (既定: 作業ディレクトリに係数ファイルがあればそこ、なければ付属の係数)", \
    "tolvane-cli: name the coefficient folder with -c (default: the working directory when it holds coefficient files, else the shipped set)") \
  /* The count line and the lines after a run. */                                                 \
  X(kCliNotesSkipped, "{1}件スキップ", "{1} skipped")                                              \
  X(kCliNotesFailed, "{1}件失敗", "{1} failed")                                                    \
  X(kCliNotesSeparator, "、", ", ")                                                               \
  X(kCliNotes, "（{1}）", " ({1})")                                                                \
  X(kCliMessageDash, " — ", " — ")                                                                \
  X(kCliLimited, "tolvane-cli: 警告: {1}: {2} サンプルを制限しました (最大 {3} dBFS)",               \
    "tolvane-cli: warning: {1}: {2} samples limited (peak {3} dBFS)")                             \
  X(kCliRestarted,                                                                                \
    "tolvane-cli: 警告: {1}: 変調器が過負荷になり {2} 回リセットしました (その箇所にクリックがあります)", \
    "tolvane-cli: warning: {1}: the modulator overloaded and was reset {2} time(s) (there is a click at each)") \
  X(kCliShortData,                                                                                \
    "tolvane-cli: 警告: {1}: ヘッダーのデータサイズ ({2} バイト) はファイルより大きいため、あるだけ ({3} バイト) を変換します", \
    "tolvane-cli: warning: {1}: the header's data size ({2} bytes) is larger than the file, so what is there ({3} bytes) is converted") \
  X(kCliFailedLine, "tolvane-cli: 失敗: {1}: {2}", "tolvane-cli: failed: {1}: {2}")                \
  X(kCliSkippedLine, "tolvane-cli: スキップ: {1}: {2}は既に存在します",                             \
    "tolvane-cli: skipped: {1}: {2} already exists")                                              \
  X(kCliStopped, "tolvane-cli: 中止しました", "tolvane-cli: stopped")                               \
  /* Progress: a file's end, the total line. */                                                   \
  X(kCliConverted, "変換済み", "converted")                                                       \
  X(kCliSkipped, "スキップ", "skipped")                                                           \
  X(kCliAborted, "中止", "stopped")                                                               \
  X(kCliFailed, "失敗", "failed")                                                                 \
  X(kCliFileEnded, "[{1}/{2}] {3}: {4} (全体 {5})", "[{1}/{2}] {3}: {4} (total {5})")              \
  X(kCliTotal, "{1}/{2}件 {3}% 残り {4}", "{1}/{2} files {3}% left {4}")                           \
  X(kCliTotalBar, "全体 [{1}] {2}", "Total [{1}] {2}")                                             \
  /* Questions on the terminal and their answers. */                                              \
  X(kCliAnsweredYes, "{1}: {2} はい (-y)", "{1}: {2} yes (-y)")                                    \
  X(kCliAnsweredNo, "{1}: {2} いいえ (-n)", "{1}: {2} no (-n)")                                    \
  X(kCliAnsweredNoTerminal, "{1}: {2} いいえ", "{1}: {2} no")                                      \
  X(kCliYesWord, "はい", "yes")                                                                   \
  X(kCliAppeared, "{1} いいえ (変換中に現れたファイルは残します)",                                   \
    "{1} no (a file that appeared during the run is kept)")                                        \
  /* Albums: a CUE sheet's image, a folder split into runs (--gapless). */                         \
  X(kCliImageTakenBySheet, "tolvane-cli: {1}: {2}のトラックとして変換します",                         \
    "tolvane-cli: {1}: converted as the tracks of {2}")                                            \
  X(kCliFolderSplitIntoRuns,                                                                       \
    "tolvane-cli: {1}: サンプリングレートかチャンネル数の違うファイルがあるため、いくつかの続きに分けて変換します", \
    "tolvane-cli: {1}: its files differ in sample rate or channels, so they are converted as several gapless runs") \
  /* A source skipped undecoded; tag text left out. */ \
  X(kCliSkippedUndecoded, "tolvane-cli: スキップ: {1}: {2}", "tolvane-cli: skipped: {1}: {2}") \
  X(kCliTagTextDropped, \
    "tolvane-cli: 警告: {1}: タグの文字列が UTF-8 として正しくないため書き込みませんでした ({2})", \
    "tolvane-cli: warning: {1}: tag text that is not valid UTF-8 was left out ({2})")
// clang-format on

namespace tolvane::cli::text {

// Turns one X(...) line into a constant of the same name: X(kCliYesWord, "はい", "yes") becomes
// kCliYesWord{"kCliYesWord", "はい", "yes"}. The # operator makes the first member from the
// identifier, so the two cannot drift apart. Japanese comes before English, and since both are
// string literals a swapped pair would still compile. inline gives the program one object per text
// however many sources include this header, so its address is the same in each of them.
#define TOLVANE_TEXT_ENTRY(name, ja, en) inline constexpr TextEntry name{#name, ja, en};
TOLVANE_CLI_TEXTS(TOLVANE_TEXT_ENTRY)
#undef TOLVANE_TEXT_ENTRY

#define TOLVANE_TEXT_POINTER(name, ja, en) &name,
inline constexpr const TextEntry* kCliTexts[] = {TOLVANE_CLI_TEXTS(TOLVANE_TEXT_POINTER)};
#undef TOLVANE_TEXT_POINTER

}  // namespace tolvane::cli::text

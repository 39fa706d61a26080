// The texts of the source checks, the coefficient-file limits, the output
// root check, the skipped-audio report, the mirror-folder links and the
// tag warning, each in Japanese (what the program shows) and English.
#pragma once

namespace tolvane::text {

struct Entry {
  const char* id;
  const char* ja;
  const char* en;
};

// Where a sample the modulators cannot take is: the time is put before.
inline constexpr Entry kPositionAt{"source.position_at", " 秒の位置", " s into the file"};
inline constexpr Entry kLeftChannelNote{"source.left_channel", " (左チャンネル) ",
                                        " (left channel) "};
inline constexpr Entry kRightChannelNote{"source.right_channel", " (右チャンネル) ",
                                         " (right channel) "};
inline constexpr Entry kNotANumber{"source.not_a_number", "に数でない値があります",
                                   " holds a value that is not a number"};
inline constexpr Entry kInfinite{"source.infinite", "に無限大の値があります",
                                 " holds an infinite value"};

// "音声データが途中で終わっています (Nフレーム中Mフレーム)".
inline constexpr Entry kStreamEndsEarly{"source.ends_early", "音声データが途中で終わっています",
                                        "the audio data ends early"};
inline constexpr Entry kFramesOf{"source.frames_of", "フレーム中", " frames, got "};
inline constexpr Entry kFrames{"source.frames", "フレーム", " frames"};

// The warning for a header that claims more than the file holds:
// head, claimed bytes, middle, present bytes, tail.
inline constexpr Entry kShortHeaderHead{"source.short_header.head",
                                        "ヘッダーのデータサイズ (",
                                        "the header's data size ("};
inline constexpr Entry kShortHeaderMiddle{"source.short_header.middle",
                                          " バイト) はファイルより大きいため、あるだけ (",
                                          " bytes) is larger than the file; what is there ("};
inline constexpr Entry kShortHeaderTail{"source.short_header.tail", " バイト) を変換します",
                                        " bytes) is converted"};

// A FLAC (or other coded stream) whose header claims frames it does not hold.
inline constexpr Entry kLengthNotThere{"source.length_not_there",
                                       "ヘッダーの長さ (",
                                       "the header's length ("};
inline constexpr Entry kLengthNotThereTail{"source.length_not_there.tail",
                                           "フレーム) まで音声データがありません",
                                           " frames) is not in the file"};

// An odd-sized chunk whose pad byte is missing.
inline constexpr Entry kChunkPadMissing{"source.chunk_pad_missing",
                                        " チャンク (奇数サイズ) の後に埋め草バイトがありません",
                                        " chunk (odd size) is not followed by its pad byte"};

// Audio of a known kind the program does not decode: the extension between.
inline constexpr Entry kUndecodedHead{"source.undecoded.head", "この種類の音声ファイル (",
                                      "audio files of this kind ("};
inline constexpr Entry kUndecodedTail{"source.undecoded.tail", ") は変換できません",
                                      ") cannot be converted"};

// Coefficient files.
inline constexpr Entry kCountAboveLimitHead{"coefficients.count_above_limit.head",
                                            "個数 ", "the count "};
inline constexpr Entry kCountAboveLimitMiddle{"coefficients.count_above_limit.middle",
                                              " は上限 ", " is above the limit of "};
inline constexpr Entry kCountAboveLimitTail{"coefficients.count_above_limit.tail",
                                            " を超えています", ""};

// The output root, checked once before any work.
inline constexpr Entry kParentMissing{"batch.parent_missing", "親フォルダがありません",
                                      "its parent folder does not exist"};
inline constexpr Entry kNotAFolder{"batch.not_a_folder", "フォルダではありません",
                                   "not a folder"};
inline constexpr Entry kNotWritable{"batch.not_writable", "書き込みが許可されていません",
                                    "writing is not permitted"};

// A mirror level that is a link to a folder.
inline constexpr Entry kMirrorLevelIsLink{
    "batch.mirror_level_is_link",
    "フォルダへのシンボリックリンクです (出力はリンク先には書きません)",
    "a symbolic link to a folder (outputs are not written through it)"};

// Tag texts that were not valid UTF-8 and were left out of the output.
inline constexpr Entry kTagTextDropped{"job.tag_text_dropped",
                                       "タグの文字列が UTF-8 として正しくないため書き込みませんでした",
                                       "tag text that is not valid UTF-8 was left out"};

}  // namespace tolvane::text

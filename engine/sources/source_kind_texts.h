// Texts of the FFmpeg-decoded and DSD sources, Japanese and English per id,
// kept together so they move into the text catalogue in one step. The
// Japanese is what is shown today. Texts ending in "(" take a detail and
// the caller closes the parenthesis.
#pragma once

namespace tolvane::text {

struct SourceKindText {
  const char* id;
  const char* ja;
  const char* en;
};

inline constexpr SourceKindText kSourceUnreadable{
    "source.unreadable", "読み込めませんでした (", "Could not be read ("};
inline constexpr SourceKindText kSourceDamaged{
    "source.damaged", "デコード中にエラーが起きました (", "An error occurred while decoding ("};
inline constexpr SourceKindText kSourceNoAudio{
    "source.no_audio", "音声ストリームがありません", "The file holds no audio stream"};
inline constexpr SourceKindText kSourceUnknownLength{
    "source.unknown_length", "長さがわかりません", "The length is unknown"};
inline constexpr SourceKindText kSourceChanged{
    "source.changed", "一覧に加えた後でファイルが変わりました",
    "The file changed after it was added to the list"};
inline constexpr SourceKindText kSourceEightBit{
    "source.eight_bit", "8ビット整数は対応していません", "8-bit integer samples are not supported"};
inline constexpr SourceKindText kSourceEncoding{
    "source.encoding", "対応していない符号化形式です (", "Unsupported encoding ("};
// Followed by the expected frame count, kSourceShortOf, the frames read, ")".
inline constexpr SourceKindText kSourceShort{
    "source.short", "音声データが途中で終わっています (", "The audio data ends early ("};
inline constexpr SourceKindText kSourceShortOf{"source.short_of", "フレーム中", " frames, got "};
inline constexpr SourceKindText kSourceFrames{"source.frames", "フレーム", " frames"};

// DSD sources.
inline constexpr SourceKindText kDsdNotDsd{
    "dsd.not_dsd", "DSFまたはDSDIFFファイルではありません", "Not a DSF or DSDIFF file"};
inline constexpr SourceKindText kDsdBadHeader{
    "dsd.bad_header", "DSDファイルのヘッダーが壊れています (", "The DSD file's header is damaged ("};
inline constexpr SourceKindText kDsdRate{
    "dsd.rate", "対応していないDSDのサンプリングレートです (",
    "Unsupported DSD sampling rate ("};
// Follows kSourceShort: the declared bytes, kDsdBytesOf, the bytes there, kDsdBytes.
inline constexpr SourceKindText kDsdBytesOf{"dsd.bytes_of", "バイト中", " bytes, the file holds "};
inline constexpr SourceKindText kDsdBytes{"dsd.bytes", "バイト", " bytes"};
inline constexpr SourceKindText kDsdDst{
    "dsd.dst", "DST圧縮のDSDIFFには対応していません",
    "DST-compressed DSDIFF is not supported"};
inline constexpr SourceKindText kDsdNoFilter{
    "dsd.no_filter", "DSDの間引きフィルターを読み込めませんでした (",
    "Could not read the DSD decimation filter ("};

// Notes the console shows for a file (at its verbose level).
inline constexpr SourceKindText kNoteLossy{
    "note.lossy", "非可逆圧縮の音源です", "The source is lossy"};
inline constexpr SourceKindText kNoteRemodulation{
    "note.remodulation", "入力と同じDSDレートへの再変調です",
    "Re-modulation to the source's own DSD rate"};

}  // namespace tolvane::text

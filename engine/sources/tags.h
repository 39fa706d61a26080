// A source's tags and front cover, read with TagLib, and the one ID3v2 tag
// they become in the output (a DSDIFF "ID3 " chunk, the DSF metadata).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// Texts are UTF-8 as the source has them; several values of one field are
// joined with "; ". Empty means absent.
struct TrackTags {
  std::string title;
  std::string artist;
  std::string album;
  std::string albumArtist;
  std::string track;  // "3" or "3/12"
  std::string disc;   // "1" or "1/2"
  std::string date;   // "2021" or "2021-05-03", as the source gives it
  std::string genre;
  std::string comment;
  std::string coverMimeType;   // "image/jpeg", "image/png", ...
  std::vector<uint8_t> cover;  // the front cover (or the first picture)
  // Fields of the source whose text is not valid UTF-8 and so could not be
  // read (TagLib leaves them empty): their names as the file gives them
  // ("TITLE"), for a warning; the output goes without them. Found in FLAC
  // Vorbis comments.
  std::vector<std::string> unreadableFields;

  bool empty() const;  // no field and no picture (unreadableFields aside)
};

// The tags of a source: FLAC and Ogg comments and pictures, a WAV's LIST/INFO
// and "id3 " chunks, ID3 tags of AIFF, MP3 and TTA, MP4 atoms (ALAC, AAC),
// APEv2 (WavPack, Monkey's Audio) and ASF attributes (WMA). Where a file has two tags, the
// richer one (ID3v2) wins field by field. A file without tags, or one TagLib
// cannot read, gives an empty struct: tags never stop a conversion.
TrackTags ReadTags(const std::string& path);

// One ID3v2.3 tag of the fields that are set (TIT2 TPE1 TALB TPE2 TRCK TPOS
// TYER/TDAT TCON COMM APIC), rendered by TagLib; empty for empty tags.
std::vector<uint8_t> RenderId3v2(const TrackTags& tags);

}  // namespace tolvane

// Tag reading and the ID3v2 rendering.
//
// Version 2.3, not 2.4: DSD players, car and network players and the
// Windows shell read 2.3, while 2.4 support among them is patchy; mutagen
// and every tagger read both. TagLib downgrades what 2.3 lacks on rendering:
// TDRC becomes TYER (and TDAT for a full date), genre names with an ID3v1
// number become "(n)" references, and texts outside Latin-1 are written in
// UTF-16 with a byte-order mark. TagLib appends its usual 1024 bytes of
// padding, which lets a tagger edit the tag in place.
#include "engine/sources/tags.h"

#include "engine/sources/source_checks.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/tfilestream.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <unistd.h>

#include <cstring>
#include <vector>
#include <initializer_list>

#include "engine/sources/dsd_input.h"

namespace tolvane {
namespace {

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

TagLib::String FromUtf8(const std::string& s) {
  return TagLib::String(s, TagLib::String::UTF8);
}

std::string Joined(const TagLib::StringList& values) {
  std::string out;
  for (const TagLib::String& v : values) {
    std::string text = Utf8(v);
    if (text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// Fills the fields of TrackTags that are still empty, so the first source
// of a field (the richer tag, read first) wins.
class Collector {
 public:
  explicit Collector(TrackTags& tags) : t_(tags) {}

  // A property map, as TagLib presents Xiph comments and ID3 tags.
  void FromProperties(const TagLib::PropertyMap& p) {
    Fill(t_.title, First(p, {"TITLE"}));
    Fill(t_.artist, First(p, {"ARTIST"}));
    Fill(t_.album, First(p, {"ALBUM"}));
    Fill(t_.albumArtist, First(p, {"ALBUMARTIST", "ALBUM ARTIST"}));
    Fill(t_.track, Numbered(First(p, {"TRACKNUMBER"}), First(p, {"TRACKTOTAL", "TOTALTRACKS"})));
    Fill(t_.disc, Numbered(First(p, {"DISCNUMBER"}), First(p, {"DISCTOTAL", "TOTALDISCS"})));
    Fill(t_.date, First(p, {"DATE", "YEAR"}));
    Fill(t_.genre, First(p, {"GENRE"}));
    Fill(t_.comment, First(p, {"COMMENT", "DESCRIPTION"}));
  }

  // RIFF INFO fields by their chunk ids (INFO has no album artist or disc).
  void FromInfo(const TagLib::RIFF::Info::Tag& info) {
    auto field = [&](const char* id) { return Utf8(info.fieldText(id)); };
    Fill(t_.title, field("INAM"));
    Fill(t_.artist, field("IART"));
    Fill(t_.album, field("IPRD"));
    Fill(t_.track, field("IPRT"));
    Fill(t_.track, field("ITRK"));
    Fill(t_.date, field("ICRD"));
    Fill(t_.genre, field("IGNR"));
    Fill(t_.comment, field("ICMT"));
  }

  void Picture(const std::string& mime, const TagLib::ByteVector& data, bool front) {
    if (data.isEmpty()) return;
    if (havePicture_ && (haveFront_ || !front)) return;
    t_.cover.assign(data.data(), data.data() + data.size());
    t_.coverMimeType = mime.find('/') != std::string::npos ? mime : SniffMime(data);
    havePicture_ = true;
    haveFront_ = front;
  }

  void FlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
    for (const TagLib::FLAC::Picture* p : pictures)
      Picture(Utf8(p->mimeType()), p->data(), p->type() == TagLib::FLAC::Picture::FrontCover);
  }

  void Id3v2Pictures(const TagLib::ID3v2::Tag& tag) {
    const auto& frames = tag.frameListMap();
    auto it = frames.find("APIC");
    if (it == frames.end()) return;
    for (TagLib::ID3v2::Frame* f : it->second) {
      auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
      if (!apic) continue;
      Picture(Utf8(apic->mimeType()), apic->picture(),
              apic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    }
  }

  void FromId3v2(const TagLib::ID3v2::Tag* tag) {
    if (!tag) return;
    FromProperties(tag->properties());
    Id3v2Pictures(*tag);
  }

  // MP4 "covr" atoms hold pictures without a role: the first is the cover.
  void Mp4Covers(TagLib::MP4::Tag* tag) {
    if (!tag || !tag->contains("covr")) return;
    for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList()) {
      const char* mime = art.format() == TagLib::MP4::CoverArt::PNG    ? "image/png"
                         : art.format() == TagLib::MP4::CoverArt::JPEG ? "image/jpeg"
                                                                       : "";
      Picture(mime, art.data(), false);
    }
  }

  // APEv2 binary items "Cover Art (Front)" and others: a file name, a NUL,
  // then the picture.
  void ApePictures(TagLib::APE::Tag* tag) {
    if (!tag) return;
    for (const auto& [key, item] : tag->itemListMap()) {
      if (item.type() != TagLib::APE::Item::Binary || !key.startsWith("COVER ART")) continue;
      const TagLib::ByteVector data = item.binaryData();
      const int nul = data.find('\0');
      if (nul < 0) continue;
      Picture("", data.mid(unsigned(nul) + 1), key == "COVER ART (FRONT)");
    }
  }

  void AsfPictures(TagLib::ASF::Tag* tag) {
    if (!tag || !tag->attributeListMap().contains("WM/Picture")) return;
    for (const TagLib::ASF::Attribute& a : tag->attributeListMap()["WM/Picture"]) {
      const TagLib::ASF::Picture p = a.toPicture();
      if (p.isValid())
        Picture(Utf8(p.mimeType()), p.picture(), p.type() == TagLib::ASF::Picture::FrontCover);
    }
  }

  void FromXiph(TagLib::Ogg::XiphComment* x) {
    if (!x) return;
    FromProperties(x->properties());
    FlacPictures(x->pictureList());
  }

 private:
  static void Fill(std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  }

  static std::string First(const TagLib::PropertyMap& p,
                           std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      auto it = p.find(k);
      if (it != p.end()) {
        std::string v = Joined(it->second);
        if (!v.empty()) return v;
      }
    }
    return {};
  }

  // "3" and a total "12" become "3/12"; a number that has its total already
  // keeps it.
  static std::string Numbered(const std::string& number, const std::string& total) {
    if (number.empty() || total.empty() || number.find('/') != std::string::npos)
      return number;
    return number + "/" + total;
  }

  static std::string SniffMime(const TagLib::ByteVector& d) {
    if (d.startsWith(TagLib::ByteVector("\xFF\xD8\xFF", 3))) return "image/jpeg";
    if (d.startsWith(TagLib::ByteVector("\x89PNG", 4))) return "image/png";
    if (d.startsWith("GIF8")) return "image/gif";
    return "image/";
  }

  TrackTags& t_;
  bool havePicture_ = false;
  bool haveFront_ = false;
};

void AddText(TagLib::ID3v2::Tag& tag, const char* id, const std::string& value) {
  if (value.empty()) return;
  // Latin-1 where the text allows it; TagLib switches to UTF-16 otherwise.
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, TagLib::String::Latin1);
  frame->setText(FromUtf8(value));
  tag.addFrame(frame);
}

bool IsValidUtf8(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    if (extra > n - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (extra == 2) {  // no overlong form, no surrogate
      const unsigned cp = (c & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    } else if (extra == 3) {
      const unsigned cp = (c & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 |
                          (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
    }
    i += extra + 1;
  }
  return true;
}

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The names of a FLAC's Vorbis comments whose values are not valid UTF-8,
// from the raw metadata blocks ("fLaC", then blocks of a 4-byte header: the
// last-block flag and the type, a 24-bit length; type 4 holds the comments:
// a vendor string and counted "NAME=value" entries, lengths little-endian).
std::vector<std::string> FlacCommentsNotUtf8(int fd) {
  std::vector<std::string> names;
  unsigned char head[4];
  if (pread(fd, head, 4, 0) != 4 || std::memcmp(head, "fLaC", 4) != 0) return names;
  for (off_t pos = 4;;) {
    if (pread(fd, head, 4, pos) != 4) return names;
    const bool last = (head[0] & 0x80) != 0;
    const uint32_t length = uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    if ((head[0] & 0x7F) == 4) {
      std::vector<unsigned char> block(length);
      if (pread(fd, block.data(), length, pos + 4) != ssize_t(length) || length < 8) return names;
      std::size_t at = 4 + std::size_t(LoadLE32(block.data()));  // past the vendor string
      if (at + 4 > length) return names;
      const uint32_t count = LoadLE32(block.data() + at);
      at += 4;
      for (uint32_t i = 0; i < count && at + 4 <= length; ++i) {
        const std::size_t size = LoadLE32(block.data() + at);
        at += 4;
        if (size > length - at) return names;
        const unsigned char* entry = block.data() + at;
        const unsigned char* equals = static_cast<const unsigned char*>(std::memchr(entry, '=', size));
        if (equals && !IsValidUtf8(equals + 1, size - std::size_t(equals + 1 - entry))) {
          std::string name(reinterpret_cast<const char*>(entry), std::size_t(equals - entry));
          for (char& ch : name)
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
          names.push_back(name);
        }
        at += size;
      }
      return names;
    }
    if (last) return names;
    pos += 4 + off_t(length);
  }
}

}  // namespace

bool TrackTags::empty() const {
  return title.empty() && artist.empty() && album.empty() && albumArtist.empty() &&
         track.empty() && disc.empty() && date.empty() && genre.empty() &&
         comment.empty() && cover.empty();
}

// A DSD file's tags: its ID3v2 tag, read by TagLib from memory as the tag
// at the start of an MPEG stream (TagLib 1.13 cannot open DSD files), then a
// DSDIFF's DIIN title and artist for what the tag lacks.
TrackTags ReadDsdTags(const std::string& path) {
  TrackTags tags;
  const DsdTagData data = ReadDsdTagData(path);
  Collector c(tags);
  if (data.id3.size() >= 10 && std::memcmp(data.id3.data(), "ID3", 3) == 0) {
    TagLib::ByteVectorStream stream(TagLib::ByteVector(
        reinterpret_cast<const char*>(data.id3.data()), static_cast<unsigned int>(data.id3.size())));
    TagLib::MPEG::File mpeg(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (mpeg.hasID3v2Tag()) c.FromId3v2(mpeg.ID3v2Tag());
  }
  TagLib::PropertyMap diin;
  if (!data.title.empty()) diin.insert("TITLE", TagLib::StringList(FromUtf8(data.title)));
  if (!data.artist.empty()) diin.insert("ARTIST", TagLib::StringList(FromUtf8(data.artist)));
  c.FromProperties(diin);
  return tags;
}

namespace {

// TagLib reads only ID3 in TTA, but many TTA files (ffmpeg's among them)
// end in an APEv2 tag, before an ID3v1 tag when there is one.
void TtaApeTag(TagLib::TrueAudio::File* tta, Collector& c) {
  for (long end : {tta->length(), tta->length() - 128}) {
    if (end < 32) continue;
    tta->seek(end - 32);
    if (tta->readBlock(8) != TagLib::ByteVector("APETAGEX")) continue;
    TagLib::APE::Tag apeTag(tta, end - 32);
    c.FromProperties(apeTag.properties());
    c.ApePictures(&apeTag);
    break;
  }
}

// The tags of each kind of file TagLib opened, in the kind's own order.
void CollectFrom(TagLib::File* file, Collector& c) {
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file)) {
    if (flac->hasXiphComment()) c.FromXiph(flac->xiphComment());
    if (flac->hasID3v2Tag()) c.FromId3v2(flac->ID3v2Tag());
    c.FlacPictures(flac->pictureList());
  } else if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(file)) {
    if (mp3->hasID3v2Tag()) c.FromId3v2(mp3->ID3v2Tag());
    if (mp3->hasID3v1Tag()) c.FromProperties(mp3->ID3v1Tag()->properties());
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
    if (wav->hasID3v2Tag()) c.FromId3v2(wav->ID3v2Tag());
    if (wav->hasInfoTag()) c.FromInfo(*wav->InfoTag());
  } else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
    if (aiff->hasID3v2Tag()) c.FromId3v2(aiff->tag());
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
    if (mp4->tag()) c.FromProperties(mp4->tag()->properties());
    c.Mp4Covers(mp4->tag());
  } else if (auto* wv = dynamic_cast<TagLib::WavPack::File*>(file)) {
    if (wv->hasAPETag()) {
      c.FromProperties(wv->APETag()->properties());
      c.ApePictures(wv->APETag());
    }
    if (wv->hasID3v1Tag()) c.FromProperties(wv->ID3v1Tag()->properties());
  } else if (auto* ape = dynamic_cast<TagLib::APE::File*>(file)) {
    if (ape->hasAPETag()) {
      c.FromProperties(ape->APETag()->properties());
      c.ApePictures(ape->APETag());
    }
    if (ape->hasID3v1Tag()) c.FromProperties(ape->ID3v1Tag()->properties());
  } else if (auto* tta = dynamic_cast<TagLib::TrueAudio::File*>(file)) {
    if (tta->hasID3v2Tag()) c.FromId3v2(tta->ID3v2Tag());
    if (tta->hasID3v1Tag()) c.FromProperties(tta->ID3v1Tag()->properties());
    TtaApeTag(tta, c);
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(file)) {
    if (asf->tag()) c.FromProperties(asf->tag()->properties());
    c.AsfPictures(asf->tag());
  } else if (auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
    c.FromXiph(xiph);  // Ogg Vorbis, Opus, FLAC and Speex
  } else if (file->tag()) {
    c.FromProperties(file->tag()->properties());
  }
}

}  // namespace

TrackTags ReadTags(const std::string& path) {
  if (IsDsdFileName(path)) return ReadDsdTags(path);
  TrackTags tags;
  // A source is only ever read: opened read-only (TagLib's FileRef would
  // open it for writing where it may), and only when it is a regular file.
  int fd = -1;
  if (OpenRegularSource(path, fd) != 0) return tags;
  tags.unreadableFields = FlacCommentsNotUtf8(fd);
  close(fd);
  TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
  if (!stream.isOpen()) return tags;
  TagLib::FileRef ref(&stream, false);
  if (ref.isNull()) return tags;
  TagLib::File* file = ref.file();
  Collector c(tags);
  CollectFrom(file, c);
  return tags;
}

std::vector<uint8_t> RenderId3v2(const TrackTags& t) {
  if (t.empty()) return {};
  TagLib::ID3v2::Tag tag;
  AddText(tag, "TIT2", t.title);
  AddText(tag, "TPE1", t.artist);
  AddText(tag, "TALB", t.album);
  AddText(tag, "TPE2", t.albumArtist);
  AddText(tag, "TRCK", t.track);
  AddText(tag, "TPOS", t.disc);
  AddText(tag, "TDRC", t.date);
  AddText(tag, "TCON", t.genre);
  if (!t.comment.empty()) {
    auto* comm = new TagLib::ID3v2::CommentsFrame(TagLib::String::Latin1);
    comm->setLanguage("eng");
    comm->setText(FromUtf8(t.comment));
    tag.addFrame(comm);
  }
  if (!t.cover.empty()) {
    auto* apic = new TagLib::ID3v2::AttachedPictureFrame;
    apic->setTextEncoding(TagLib::String::Latin1);
    apic->setMimeType(t.coverMimeType.empty() ? "image/" : t.coverMimeType);
    apic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    apic->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(t.cover.data()),
                                        static_cast<unsigned int>(t.cover.size())));
    tag.addFrame(apic);
  }
  const TagLib::ByteVector bytes = tag.render(TagLib::ID3v2::v3);
  return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace tolvane

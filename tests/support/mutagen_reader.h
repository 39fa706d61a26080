// mutagen (Debian python3-mutagen) as an independent reader of ID3v2 tags,
// DSF and DSDIFF files in tests. Only a reader, and optional: a test that
// needs it skips when no Python on this machine can import it.
#pragma once

#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tolvane::testing {

// The first Python that imports mutagen, or "" when there is none.
inline const std::string& MutagenPython() {
  static const std::string python = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      std::string cmd = std::string(candidate) + " -c 'import mutagen' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

// Prints what mutagen finds, one "key<TAB>value" line each:
//   info.<field>          stream info of a DSF or DSDIFF file
//   version               "2.3" or "2.4"
//   <frame id>            text frames, values joined with "|"
//   enc.<frame id>        their text encoding (0 Latin-1, 1 UTF-16, 3 UTF-8)
//   TCON.genres           genres after resolving "(n)" references
//   COMM                  language|description|text
//   APIC                  mime|picture type|data in hex
// kind: "id3" (a file that is one bare tag), "dsf" or "dff".
inline constexpr const char* kMutagenDumpScript = R"PY(
import sys
kind, path = sys.argv[1], sys.argv[2]
if kind == 'id3':
    from mutagen.id3 import ID3
    tags = ID3(path, translate=False)
else:
    if kind == 'dsf':
        from mutagen.dsf import DSF as Kind
    else:
        from mutagen.dsdiff import DSDIFF as Kind
    f = Kind(path)
    for field in ('sample_rate', 'channels', 'bits_per_sample', 'length'):
        print('info.%s\t%r' % (field, getattr(f.info, field)))
    tags = f.tags
if tags is None:
    print('notags\t1')
    sys.exit(0)
print('version\t%d.%d' % (tags.version[0], tags.version[1]))
from mutagen.id3 import TextFrame
for frame in tags.values():
    fid = frame.FrameID
    if fid == 'COMM':
        print('COMM\t%s|%s|%s' % (frame.lang, frame.desc, '|'.join(frame.text)))
    elif fid == 'APIC':
        print('APIC\t%s|%d|%s' % (frame.mime, frame.type, frame.data.hex()))
    elif isinstance(frame, TextFrame):
        print('%s\t%s' % (fid, '|'.join(str(t) for t in frame.text)))
        print('enc.%s\t%d' % (fid, frame.encoding))
        if fid == 'TCON':
            print('TCON.genres\t%s' % '|'.join(frame.genres))
)PY";

// Runs the dump script on path; false when Python failed.
inline bool MutagenDump(const std::string& scratchDir, const std::string& kind,
                        const std::string& path,
                        std::multimap<std::string, std::string>& out) {
  out.clear();
  const std::string script = scratchDir + "/mutagen_dump.py";
  { std::ofstream(script, std::ios::trunc) << kMutagenDumpScript; }
  const std::string cmd = MutagenPython() + " '" + script + "' " + kind + " '" + path + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (pclose(pipe) != 0) return false;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.emplace(line.substr(0, tab), line.substr(tab + 1));
    pos = end + 1;
  }
  return true;
}

// The one value of key, or "<absent>"/"<several>".
inline std::string One(const std::multimap<std::string, std::string>& m,
                       const std::string& key) {
  auto [first, last] = m.equal_range(key);
  if (first == last) return "<absent>";
  if (std::next(first) != last) return "<several>";
  return first->second;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace tolvane::testing

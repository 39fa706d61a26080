// Writes the window's Qt translation source (.ts) for English from the
// window's text table, so the forms' texts and the table never disagree:
//   make_translation OUT.ts
// Every entry goes into each form's context (the .ui class names) with its
// Japanese as the source text; lrelease turns the file into the .qm the
// window loads.
#include <cstdio>
#include <map>
#include <string>

#include "resources/texts.h"

namespace {

std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_translation OUT.ts\n", stderr);
    return 2;
  }
  // One translation per source text: two entries with the same Japanese
  // must agree on their English.
  std::map<std::string, std::string> english;
  for (const tolvane::TextEntry* e : tolvane::ui::text::kWindowTexts) {
    auto [at, inserted] = english.emplace(e->ja, e->en);
    if (!inserted && at->second != e->en) {
      std::fprintf(stderr, "make_translation: %s: another entry gives \"%s\" another English\n",
                   e->id, e->ja);
      return 1;
    }
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fputs("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
             "<TS version=\"2.1\" language=\"en\" sourcelanguage=\"ja\">\n",
             out);
  for (const char* context : {"MainWindow", "ProgressWindow"}) {
    std::fprintf(out, "<context>\n  <name>%s</name>\n", context);
    for (const auto& [ja, en] : english)
      std::fprintf(out,
                   "  <message>\n    <source>%s</source>\n"
                   "    <translation>%s</translation>\n  </message>\n",
                   Escaped(ja.c_str()).c_str(), Escaped(en.c_str()).c_str());
    std::fputs("</context>\n", out);
  }
  std::fputs("</TS>\n", out);
  return std::fclose(out) == 0 ? 0 : 1;
}

// The manual page made from a help text: sections, running text, tagged items and lines shown as they stand,
// in the man macros.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "manual.h"
#include "sections.h"

namespace manual {

std::vector<line> lines(std::string_view text) {
  std::vector<line> out;
  std::string_view section;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line l;
    const std::size_t first = raw.find_first_not_of(' ');
    if (first != std::string_view::npos) {
      l.indent = static_cast<int>(first);
      l.text = raw.substr(first);
      if (first == 0) {
        section = raw;
        l.heading = true;
      }
    }
    l.section = section;
    out.push_back(l);
  }
  return out;
}

namespace {

// The characters of s as roff text: a backslash printed as itself, every - as a minus sign (so that options
// read and copy as typed), and a leading . or ' kept from being read as a request.
std::string escape(std::string_view s, bool linestart) {
  std::string out;
  if (linestart && !s.empty() && (s[0] == '.' || s[0] == '\'')) out += "\\&";
  for (const char c : s) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// Whether a word is a metavariable, which is written in capitals (PATH, SCRIPT).
bool metavariable(std::string_view word) {
  bool upper = false;
  for (const char c : word) {
    if (std::isupper(static_cast<unsigned char>(c)))
      upper = true;
    else if (!std::isdigit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  }
  return upper;
}

// A tag or a way of calling with its words set: metavariables in italics, every other word (the program, an
// option, a value) in bold, brackets, bars and commas roman. A space inside brackets does not break the
// line, so that an option stays with its value.
std::string marked(std::string_view s) {
  constexpr std::string_view roman = " []|,";
  std::string out;
  int depth = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (roman.find(s[i]) != std::string_view::npos) {
      depth += s[i] == '[' ? 1 : s[i] == ']' ? -1 : 0;
      out += s[i] == ' ' && depth > 0 ? "\\ " : std::string(1, s[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && roman.find(s[j]) == std::string_view::npos) ++j;
    const std::string_view word = s.substr(i, j - i);
    out += metavariable(word) ? "\\fI" : "\\fB";
    out += escape(word, false);
    out += "\\fR";
    i = j;
  }
  return out;
}

// Where a tagged item's description starts in l's text (after the tag and a gap of two or more spaces), or 0
// when l is no tagged item.
std::size_t descriptionstart(const line& l) {
  if (l.indent != bodyindent) return 0;
  const std::size_t gap = l.text.find("  ");
  if (gap == std::string_view::npos || gap == 0) return 0;
  const std::size_t desc = l.text.find_first_not_of(' ', gap);
  return desc == std::string_view::npos ? 0 : desc;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string page(std::string_view program, std::string_view text) {
  std::string out =
      ".TH " + upper(program) + " 1 \"\" \"" + std::string(version()) + "\" \"User Commands\"\n";
  // Set ragged right and without hyphenation, as the help text reads.
  out += ".nh\n.ad l\n";

  // What the previous line of the section was, and so what a new line must close or open.
  enum class mode { none, running, item, shown };
  mode m = mode::none;
  bool gap = false;       // a blank line came since the last content
  int itemcolumn = 0;     // where the current item's description runs
  bool synopsis = false;  // inside SYNOPSIS, where each line is a way of calling
  const std::vector<line> all = lines(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const line& l = all[i];
    if (l.heading) {
      if (m == mode::shown) out += ".fi\n";
      synopsis = l.text == "SYNOPSIS";
      const bool quoted = l.text.find(' ') != std::string_view::npos;
      out += ".SH " + std::string(quoted ? "\"" : "") + escape(l.text, false) + (quoted ? "\"" : "") + "\n";
      m = mode::none;
      gap = false;
      continue;
    }
    if (l.text.empty()) {
      gap = true;
      continue;
    }
    if (synopsis) {
      // A new way of calling starts on a new output line; a continuation joins its line.
      if (l.indent == bodyindent && m != mode::none) out += ".br\n";
      out += marked(l.text) + "\n";
      m = mode::running;
      continue;
    }
    const bool continues = m == mode::item && !gap && l.indent == itemcolumn;
    if (continues) {
      out += escape(l.text, true) + "\n";
      continue;
    }
    if (l.indent > bodyindent) {
      // A line shown as it stands, in a block of such lines.
      if (m != mode::shown) {
        if (m != mode::none) out += ".PP\n";
        out += ".nf\n";
      } else if (gap) {
        out += ".sp\n";
      }
      out += std::string(static_cast<std::size_t>(l.indent - bodyindent), ' ') + escape(l.text, false) + "\n";
      m = mode::shown;
      gap = false;
      continue;
    }
    if (m == mode::shown) out += ".fi\n";
    const line* next = i + 1 < all.size() ? &all[i + 1] : nullptr;
    if (const std::size_t desc = descriptionstart(l); desc != 0) {
      out += ".TP\n" + marked(l.text.substr(0, l.text.find("  "))) + "\n" +
             escape(l.text.substr(desc), true) + "\n";
      itemcolumn = bodyindent + static_cast<int>(desc);
      m = mode::item;
    } else if (l.indent == bodyindent && next != nullptr && !next->heading && next->indent > bodyindent) {
      // A tag too long for the gap stands alone, with its description on the deeper lines below it.
      out += ".TP\n" + marked(l.text) + "\n";
      itemcolumn = next->indent;
      m = mode::item;
    } else {
      if (m == mode::item || m == mode::shown || (m == mode::running && gap)) out += ".PP\n";
      out += escape(l.text, true) + "\n";
      m = mode::running;
    }
    gap = false;
  }
  if (m == mode::shown) out += ".fi\n";
  return out;
}

}  // namespace manual

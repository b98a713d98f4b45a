// The help text's lines as the usage message and the manual page read them.
#pragma once

#include <string_view>
#include <vector>

namespace manual {

// The indentation of a section's own lines.
inline constexpr int bodyindent = 4;

// One line of a help text.
struct line {
  std::string_view section;  // the heading of the section it belongs to ("" before the first)
  bool heading = false;      // whether it is that heading itself
  int indent = 0;            // leading spaces
  std::string_view text;     // the line without its leading spaces; empty for a blank line
};

// The lines of text, in order. A text that ends in a line feed has no empty line after it.
std::vector<line> lines(std::string_view text);

}  // namespace manual

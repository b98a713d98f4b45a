// What the programs say about themselves: each one's --help text, the version line of --version, the usage
// message for a wrong command line, and the manual page, which is made from the --help text so that the two
// cannot differ.
//
// A help text is plain text in sections. A line that starts in column 0 is a section heading; the section's
// lines are indented by four spaces. Inside a section:
// - lines at four spaces are running text, and a blank line ends a paragraph;
// - a line at four spaces whose first words are followed by two or more spaces is a tagged item (an option, a
//   file, an exit status): the words before the gap are its tag, the rest its description, which continues on
//   the following lines that start in the description's column;
// - a line at four spaces directly followed by deeper lines is a tag that stands alone, and those lines
//   are its description;
// - any other deeper line, after a blank line, is shown as it stands (a table, an example).
// The SYNOPSIS section holds one way of calling the program per line at four spaces, continued on deeper
// lines. Running text and descriptions must not hold two spaces in a row, which would read as a tag's gap.
#pragma once

#include <getopt.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace manual {

// The --help texts, one per program.
extern const std::string_view hx5;
extern const std::string_view hx5demo;
extern const std::string_view hx5play;

// The one line that --version prints, without its line feed: "hx5 " and the project's version.
std::string_view version();

// Answers the arguments that every program takes alone: --help writes text to standard output, --version the
// version line. True when arg was one of them and the program is to end with status 0.
bool answered(std::string_view arg, std::string_view text);

// The usage message for a wrong command line: "usage: " and the SYNOPSIS section, one line each way of
// calling, ending in a line feed.
std::string usage(std::string_view text);

// What was wrong with a command line that getopt_long, given an option string that starts with ':', did not
// take: from its answer (':' for a missing value, '?' for anything else), its optopt, and the argument it
// stopped at. One line without the program's name or a line feed, naming the option.
std::string rejected(const ::option* longopts, int answer, int optopt, std::string_view argument);

// The code of --version in a program's getopt_long table, past every character and every code of the
// program's own options; --help has the code 'h', so that -h works too.
inline constexpr int oversion = 1000;

// Tells wrong usage of program on standard error: "<program>: <what>", then the usage of text. Answers 2, the
// exit status for wrong usage.
int wrong(std::string_view program, std::string_view text, const std::string& what);

// Reads the options of a command line through getopt_long with longopts, which holds --help as 'h' and
// --version as oversion. Those two are answered here from text, the program's help text; every other option
// is handed to take with its code and value (null for none), which answers what is wrong with it, or nothing.
// The exit status when the program is to end here: 0 after --help or --version, 2 after wrong usage (told
// through wrong); otherwise nothing, with ::optind at the first operand.
std::optional<int> options(
    int argc, char** argv, const ::option* longopts, std::string_view program, std::string_view text,
    const std::function<std::optional<std::string>(int code, const char* value)>& take);

// The manual page of the program in section 1, in the man macros, made from its help text.
std::string page(std::string_view program, std::string_view text);

}  // namespace manual

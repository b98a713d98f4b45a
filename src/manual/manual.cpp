// The version line, the answers to --help and --version, and the usage message.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manual.h"
#include "sections.h"

namespace manual {

std::string_view version() {
  return "hx5 " HX5_VERSION;
}

bool answered(std::string_view arg, std::string_view text) {
  if (arg == "--help") {
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else if (arg == "--version") {
    const std::string_view v = version();
    std::fwrite(v.data(), 1, v.size(), stdout);
    std::fputc('\n', stdout);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

std::string rejected(const ::option* longopts, int answer, int optopt, std::string_view argument) {
  // The long option of that code, if the code is one of them.
  std::string name;
  for (const ::option* o = longopts; o->name != nullptr; ++o)
    if (o->flag == nullptr && o->val == optopt) name = std::string("--") + o->name;
  if (name.empty() && optopt > 0 && optopt < 256) name = std::string("-") + static_cast<char>(optopt);
  if (answer == ':') return name + " needs a value";
  if (optopt != 0 && name.starts_with("--")) return name + " takes no value";
  if (optopt != 0) return "unknown option '" + name + "'";
  // A long option that is no option's name, nor the start of just one.
  return "unknown or ambiguous option '" + std::string(argument.substr(0, argument.find('='))) + "'";
}

int wrong(std::string_view program, std::string_view text, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n%s", static_cast<int>(program.size()), program.data(), what.c_str(),
               usage(text).c_str());
  return 2;
}

std::optional<int> options(
    int argc, char** argv, const ::option* longopts, std::string_view program, std::string_view text,
    const std::function<std::optional<std::string>(int code, const char* value)>& take) {
  ::opterr = 0;
  for (;;) {
    const int c = ::getopt_long(argc, argv, ":h", longopts, nullptr);
    if (c == -1) return std::nullopt;
    if (c == 'h' || c == oversion) {
      answered(c == 'h' ? "--help" : "--version", text);
      return 0;
    }
    std::optional<std::string> what;
    if (c == ':' || c == '?')
      what = rejected(longopts, c, ::optopt, argv[::optind - 1]);
    else
      what = take(c, ::optarg);
    if (what) return wrong(program, text, *what);
  }
}

std::string usage(std::string_view text) {
  std::string out;
  for (const line& l : lines(text)) {
    if (l.section != "SYNOPSIS" || l.heading || l.text.empty()) continue;
    // Each way of calling starts in the text's first column; a continuation keeps its deeper place.
    out += out.empty() ? "usage: " : "       ";
    out.append(static_cast<std::size_t>(std::max(l.indent - bodyindent, 0)), ' ');
    out += l.text;
    out += '\n';
  }
  return out;
}

}  // namespace manual

// The programs' command lines without a display: --help and --version on each, wrong usage told with the
// option and the whole usage, the server's own usage kept as it was, and the manual pages made from the help
// texts and saying what they say.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "manual.h"
#include "xprobe.h"

namespace {

using testsupport::readfile;

// What one run of a program gave.
struct run {
  int status = -1;  // its exit status, 128 and more for a signal
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Runs the shell command line cmd (a program and its arguments), with DISPLAY unset.
run shell(const std::string& cmd) {
  const std::string base = ::testing::TempDir() + "hx5-programs-" + std::to_string(getpid());
  const int ws =
      std::system(("timeout 30 env -u DISPLAY " + cmd + " >" + base + ".out 2>" + base + ".err").c_str());
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128, readfile(base + ".out"), readfile(base + ".err")};
}

// A program and its help text.
struct program {
  const char* name;
  const char* path;
  std::string_view text;
};

const program programs[] = {
    {"hx5", HX5, manual::hx5},
    {"hx5-demo", HX5DEMO, manual::hx5demo},
    {"hx5play", HX5PLAY, manual::hx5play},
};

TEST(Programs, HelpAndVersionAnswerOnStandardOutput) {
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const run help = shell(std::string(p.path) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, p.text);
    EXPECT_EQ(help.err, "");
    const run version = shell(std::string(p.path) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "hx5 " HX5_VERSION "\n");
    EXPECT_EQ(version.err, "");
  }
  // The short form that the two tools have always taken.
  EXPECT_EQ(shell(HX5PLAY " -h").out, manual::hx5play);
  EXPECT_EQ(shell(HX5DEMO " -h").out, manual::hx5demo);
}

TEST(Programs, TheServersUsageStaysAsItWas) {
  // Only --help or --version alone is new: anything else short of three arguments is the usage, exactly.
  for (const char* args : {"", "--help x", "--version --help", "--helpx", "-h", "--"}) {
    SCOPED_TRACE(args);
    const run r = shell(std::string(HX5 " ") + args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hx5:usage: hx5 <semaphore> <shared mem> <KET pid>.\n");
    EXPECT_EQ(r.out, "");
  }
  // Three arguments are a start-up, whatever they look like.
  const run r = shell(HX5 " --help 65536 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("hx5:Unable to link to semaphore --help"), std::string::npos) << r.err;
}

// A wrong command line and the line that must tell what is wrong.
struct wrong {
  const char* path;
  std::string_view text;
  const char* args;
  const char* message;
};

TEST(Programs, WrongUsageNamesTheOptionThenGivesTheWholeUsage) {
  const wrong cases[] = {
      {HX5PLAY, manual::hx5play, "--timeout", "hx5play: --timeout needs a value"},
      {HX5PLAY, manual::hx5play, "x.hx5 --timeout", "hx5play: --timeout needs a value"},
      {HX5PLAY, manual::hx5play, "--timeout soon x.hx5",
       "hx5play: --timeout needs milliseconds from 0 to 86400000, not 'soon'"},
      {HX5PLAY, manual::hx5play, "--timeout -1 x.hx5",
       "hx5play: --timeout needs milliseconds from 0 to 86400000, not '-1'"},
      {HX5PLAY, manual::hx5play, "--size 7 x.hx5",
       "hx5play: --size needs a number of bytes from 8 to 1073741824, not '7'"},
      {HX5PLAY, manual::hx5play, "--size 99999999999999999999 x.hx5",
       "hx5play: --size needs a number of bytes from 8 to 1073741824, not '99999999999999999999'"},
      {HX5PLAY, manual::hx5play, "--server", "hx5play: --server needs a value"},
      {HX5PLAY, manual::hx5play, "--bogus x.hx5", "hx5play: unknown or ambiguous option '--bogus'"},
      {HX5PLAY, manual::hx5play, "--s=1 x.hx5", "hx5play: unknown or ambiguous option '--s'"},
      {HX5PLAY, manual::hx5play, "--hold=yes x.hx5", "hx5play: --hold takes no value"},
      {HX5PLAY, manual::hx5play, "-x x.hx5", "hx5play: unknown option '-x'"},
      {HX5PLAY, manual::hx5play, "--check", "hx5play: no SCRIPT given"},
      {HX5PLAY, manual::hx5play, "a.hx5 b.hx5", "hx5play: one SCRIPT only, not also 'b.hx5'"},
      {HX5DEMO, manual::hx5demo, "--out", "hx5-demo: --out needs a value"},
      {HX5DEMO, manual::hx5demo, "--headless=1", "hx5-demo: --headless takes no value"},
      {HX5DEMO, manual::hx5demo, "--bogus", "hx5-demo: unknown or ambiguous option '--bogus'"},
      {HX5DEMO, manual::hx5demo, "now", "hx5-demo: takes no arguments but options, not 'now'"},
  };
  for (const wrong& c : cases) {
    SCOPED_TRACE(c.args);
    const run r = shell(std::string(c.path) + " " + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(c.message) + "\n" + manual::usage(c.text));
    EXPECT_EQ(r.out, "");
  }
}

TEST(Programs, HoldOnAPrivateDisplayIsWrongUsage) {
  // No one could close the windows there, so hx5play would never end; it says so before starting anything.
  const std::string script = ::testing::TempDir() + "hx5-programs-hold.hx5";
  { std::ofstream(script) << "gd\n"; }
  for (const char* args : {"--hold ", "--headless --hold "}) {
    SCOPED_TRACE(args);
    const run r = shell(std::string(HX5PLAY " ") + args + script);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "hx5play: --hold needs a display that someone sees; set DISPLAY and leave out --headless\n");
  }
}

// The tags of a help text's OPTIONS section that are long options, as "--name".
std::vector<std::string> options(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] != ' ') inside = l == "OPTIONS";
    if (inside && l.starts_with("    --")) out.push_back(l.substr(4, l.find(' ', 4) - 4));
  }
  return out;
}

TEST(Manual, TheUsageNamesEveryOptionOfTheHelp) {
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::vector<std::string> names = options(p.text);
    EXPECT_GE(names.size(), 2u) << "no options found in the help text";
    const std::string u = manual::usage(p.text);
    for (const std::string& n : names) EXPECT_NE(u.find(n), std::string::npos) << n << " is not in\n" << u;
  }
}

TEST(Manual, ThePagesInDocsAreMadeFromTheHelpTexts) {
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::string path = HX5_SOURCE_DIR "/docs/man/" + std::string(p.name) + ".1";
    EXPECT_EQ(readfile(path), manual::page(p.name, p.text))
        << path << " is not what the help text gives: after changing a text, run "
        << "cmake --build <build> --target manpages";
  }
}

// The words of text, apart by white space.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Manual, EachPageReadsAsItsHelpText) {
  // groff sets the page as man does, without hyphenation or page breaks, in plain characters; once the
  // running head and foot are taken off, it must hold the help text's words in order, and no warning.
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const std::string page = ::testing::TempDir() + "hx5-programs-" + p.name + ".1";
    { std::ofstream(page) << manual::page(p.name, p.text); }
    const run r = shell("groff -man -Tascii -ww -rLL=100n -rcR=1 -rHY=0 -P-cbou " + page);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      if (l.find_first_not_of(' ') != std::string::npos) lines.push_back(l);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_NE(lines.front().find("User Commands"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find(std::string(manual::version())), std::string::npos) << lines.back();
    std::string body;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) body += lines[i] + "\n";
    EXPECT_EQ(words(body), words(std::string(p.text)));
  }
}

// A help text and the page's body that it must give, after the page's first three lines.
struct conversion {
  const char* what;
  const char* text;
  const char* body;
};

TEST(Manual, HelpTextsBecomeManMacros) {
  const conversion cases[] = {
      {"sections and paragraphs; a two-word heading is quoted",
       "NAME\n    t - a tool\n\nMORE WORDS\n    one\n    two\n\n    three\n",
       ".SH NAME\nt \\- a tool\n.SH \"MORE WORDS\"\none\ntwo\n.PP\nthree\n"},
      {"a tagged item, its description running on in its column, then text again",
       "OPTIONS\n    --size BYTES   the size,\n                   in bytes.\n    -q             quiet.\n    "
       "After.\n",
       ".SH OPTIONS\n.TP\n\\fB\\-\\-size\\fR \\fIBYTES\\fR\nthe size,\nin bytes.\n.TP\n\\fB\\-q\\fR\nquiet.\n"
       ".PP\nAfter.\n"},
      {"a tag that stands alone above its description", "FILES\n    a.png, b.png\n          the pictures.\n",
       ".SH FILES\n.TP\n\\fBa.png\\fR, \\fBb.png\\fR\nthe pictures.\n"},
      {"lines shown as they stand, a blank line among them kept",
       "EXAMPLE\n    Look:\n\n      cr 0  1\n        fl\n\n      de 0\n    Done.\n",
       ".SH EXAMPLE\nLook:\n.PP\n.nf\n  cr 0  1\n    fl\n.sp\n  de 0\n.fi\n.PP\nDone.\n"},
      {"a backslash, and a leading dot or quote, are text",
       "NOTES\n    a \\n b\n    .SH is no heading\n    'x' neither\n",
       ".SH NOTES\na \\en b\n\\&.SH is no heading\n\\&'x' neither\n"},
      {"each way of calling on its own line; an option stays with its value",
       "SYNOPSIS\n    t [--out DIR] [-v]\n      FILE\n    t --help | --version\n",
       ".SH SYNOPSIS\n\\fBt\\fR [\\fB\\-\\-out\\fR\\ \\fIDIR\\fR] [\\fB\\-v\\fR]\n\\fIFILE\\fR\n.br\n"
       "\\fBt\\fR \\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n"},
  };
  for (const conversion& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = manual::page("t", c.text);
    EXPECT_TRUE(
        page.starts_with(".TH T 1 \"\" \"" + std::string(manual::version()) + "\" \"User Commands\"\n"))
        << page;
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i) at = page.find('\n', at) + 1;
    EXPECT_EQ(page.substr(at), c.body);
  }
}

TEST(Manual, TheUsageIsTheSynopsis) {
  EXPECT_EQ(manual::usage("NAME\n    t - a tool\n\nSYNOPSIS\n    t [--out DIR]\n      FILE\n    t --help\n\n"
                          "OPTIONS\n    --out DIR   where.\n"),
            "usage: t [--out DIR]\n         FILE\n       t --help\n");
}

}  // namespace

// The request-script format without a server: what each line reads as, and what a wrong line is told.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hx5/wire.h"
#include "hx5host.hpp"

namespace {

namespace op = hx5::wire::op;

// A line, and how it reads back when written out again.
struct goodline {
  const char* line;
  // The written form is plain: field names, comments and extra spaces go, hex becomes decimal, and
  // a float gets just the digits that bring it back, so 0.333333343 is written 0.33333334 and -0
  // keeps its sign.
  const char* written;
};

// Reads a line, writes it, then reads and writes the result once more. The second text must equal
// the first, so a trace made with formatrequest can be played like a script.
TEST(Script, EveryRequestReadsAndWritesBack) {
  const goodline cases[] = {
      {"cr 0 0.1 0.1 0.6 0.4", "cr 0 0.1 0.1 0.6 0.4"},
      {"cr 1 1e-3 0.333333343 1e20 -0", "cr 1 0.001 0.33333334 1e+20 -0"},
      {"cr window=4 x0=0 y0=0 x1=0.5 y1=+0.25  # named fields", "cr 4 0 0 0.5 0.25"},
      {"de -1", "de -1"},
      {"st 3 2 1 1,1,1 0,0.5,1", "st 3 2 1 1,1,1 0,0.5,1"},
      {"st 1 1 0", "st 1 1 0"},
      {"er 2", "er 2"},
      {"  fl  ", "fl"},
      {"dr 2 1 3 0,0 1,1 | 1 6 2 0.5,0.5", "dr 2 1 3 0,0 1,1 | 1 6 2 0.5,0.5"},
      {"dr", "dr"},
      {"fi 4 0,0 1,0 1,1 | 5 0,0", "fi 4 0,0 1,0 1,1 | 5 0,0"},
      {"rh 1 3 2 0 0 1 0.5 -1 -1 1 1 0,0,0,1 1,1,0,0", "rh 1 3 2 0 0 1 0.5 -1 -1 1 1 0,0,0,1 1,1,0,0"},
      {"rd 1 1 2.5 -3e2", "rd 1 1 2.5 -300"},
      {"cc 0x02 0.25 0.1", "cc 2 0.25 0.1"},
      {"ct opts=1 ax=0 ay=0", "ct 1 0 0"},
      {"gd", "gd"},
      {"gr 0", "gr 0"},
      {"ru", "ru"},
  };
  for (const goodline& c : cases) {
    hx5host::scriptreader reader;
    hx5host::request q;
    // Starts as the wrong answer, so the check below shows that parse itself cleared it.
    bool blank = true;
    const hx5host::status st = reader.parse(c.line, q, blank);
    ASSERT_TRUE(st) << c.line << ": " << st.message;
    EXPECT_FALSE(blank) << c.line;
    EXPECT_EQ(hx5host::formatrequest(q), c.written) << c.line;
    // What was written reads as the same request.
    hx5host::request again;
    ASSERT_TRUE(reader.parse(hx5host::formatrequest(q), again, blank)) << c.line;
    EXPECT_EQ(hx5host::formatrequest(again), c.written);
  }
}

// The numbers in a line all differ, so two swapped fields would show. The order is not the same in
// both kinds: dr takes width, style, colour, while st takes style, width, colour.
TEST(Script, FieldsLandWhereTheNamesSay) {
  hx5host::scriptreader reader;
  hx5host::request q;
  bool blank = false;
  ASSERT_TRUE(reader.parse("dr 3 5 7 0.1,0.2 0.3,0.4", q, blank));
  ASSERT_EQ(q.code, op::dr);
  ASSERT_EQ(q.lines.size(), 1u);
  EXPECT_EQ(q.lines[0].lwidth, 3);
  EXPECT_EQ(q.lines[0].lstyle, 5);
  EXPECT_EQ(q.lines[0].lcolor, 7);
  // Points are split into parallel arrays: 0.1,0.2 0.3,0.4 gives x 0.1, 0.3 and y 0.2, 0.4. The
  // comparison is exact, so the reader must round to the same float as the compiler.
  EXPECT_EQ(q.lines[0].x, (std::vector<float>{0.1f, 0.3f}));
  EXPECT_EQ(q.lines[0].y, (std::vector<float>{0.2f, 0.4f}));
  ASSERT_TRUE(reader.parse("st 6 4 2 0.1,0.2,0.3 0.4,0.5,0.6", q, blank));
  EXPECT_EQ(q.lstyle, 6);
  EXPECT_EQ(q.lwidth, 4);
  EXPECT_EQ(q.lcolor, 2);
  EXPECT_EQ(q.red, (std::vector<float>{0.1f, 0.4f}));
  EXPECT_EQ(q.green, (std::vector<float>{0.2f, 0.5f}));
  EXPECT_EQ(q.blue, (std::vector<float>{0.3f, 0.6f}));
}

TEST(Script, BlankAndCommentLinesAreNoRequest) {
  hx5host::scriptreader reader;
  for (const char* line : {"", "   ", "# only a comment", "\t# indented comment\r"}) {
    hx5host::request q;
    // A code set beforehand shows that a blank line, though it parses with success, leaves the
    // request untouched.
    q.code = op::ru;
    bool blank = false;
    ASSERT_TRUE(reader.parse(line, q, blank)) << line;
    EXPECT_TRUE(blank) << line;
    EXPECT_EQ(q.code, op::ru) << line;
  }
}

// A wrong line, and the words its message must hold.
struct badline {
  const char* line;
  // Searched for inside the message, so a fragment is enough where the rest adds nothing.
  const char* message;
};

TEST(Script, AWrongLineSaysWhatWasExpected) {
  const badline cases[] = {
      {"xx 1", "expected a request (one of cr de st er fl dr fi rh rd cc ct gd gr ru), found 'xx'"},
      {"CR 0 0 0 1 1", "found 'CR'"},
      {"cr 0 0.1 abc 0.6 0.4", "'cr': expected y0 (a number), found 'abc'"},
      {"cr 0 0.1 0.1 0.6", "'cr': expected y1 (a number), found the end of the line"},
      {"cr 0 0 0 1 1 9", "'cr': expected the end of the line after the last field, found '9'"},
      {"cr 40000 0 0 1 1", "'cr': expected window (an integer from -32768 to 32767), found '40000'"},
      {"cr x0=0 0 0 1 1", "expected window"},
      {"de 1.5", "'de': expected window (an integer"},
      {"st 1 1 0 1,1", "'st': expected a colour (red,green,blue), found '1,1'"},
      {"dr 1 1 0 0,0 1", "'dr': expected a point (x,y), found '1'"},
      {"dr 1 1 0 0,0 1,1 2 1 0", "'dr': expected a point (x,y), found '2'"},
      {"fi 1 0,0 | x 1,1", "'fi': expected lcolor (an integer"},
      {"fi 1 0,0 |", "'fi': expected lcolor of the polygon after |, found the end of the line"},
      {"dr 1 1 1 0,0 | | 1 1 1", "'dr': expected lwidth (an integer from -32768 to 32767), found '|'"},
      {"rh 0 2 2 0 0 1 1 0 0 1 1 1,2,3", "'rh': expected a ramp entry (value,red,green,blue), found '1,2,3'"},
      {"rd 0 1 two", "'rd': expected a value (a number), found 'two'"},
      {"rd 0 @nosuchfile 0 4", "cannot read the values file nosuchfile"},
      {"cc 0 0.5", "'cc': expected ay (a number), found the end of the line"},
      {"gr", "'gr': expected window (an integer"},
      {"ru now", "'ru': expected the end of the line after the last field, found 'now'"},
  };
  for (const badline& c : cases) {
    hx5host::scriptreader reader;
    hx5host::request q;
    // The request may change only once the whole line has proved good: "cr 0 0 0 1 1 9" fails at
    // its last word, after every field was read, and must still leave fl here.
    q.code = op::fl;
    bool blank = false;
    const hx5host::status st = reader.parse(c.line, q, blank);
    ASSERT_FALSE(st) << c.line;
    // A values file that cannot be read counts as a wrong argument too, like a malformed field.
    EXPECT_EQ(st.code, hx5host::errc::argument) << c.line;
    EXPECT_NE(st.message.find(c.message), std::string::npos) << c.line << "\n  gave: " << st.message;
    EXPECT_EQ(q.code, op::fl) << c.line << ": a wrong line leaves the request alone";
  }
}

// After @name come the index of the first value, counted from 0, and how many to take: 1 4 on the
// values 1 to 6 gives 2, 3, 4, 5.
TEST(Script, RdValuesComeFromAFileBesideTheScript) {
  const std::string dir = ::testing::TempDir();
  {
    // The inner block closes the stream, so the text is on disk before parse opens the file.
    std::ofstream f(dir + "/grid.values");
    f << "1 2 3\n4\t5\n6e0\n";
  }
  hx5host::scriptreader reader(dir);
  hx5host::request q;
  bool blank = false;
  ASSERT_TRUE(reader.parse("rd 2 @grid.values 1 4", q, blank));
  EXPECT_EQ(q.window, 2);
  EXPECT_EQ(q.values, (std::vector<float>{2, 3, 4, 5}));
  // Start 4 plus count 3 ends at 7, past the six values held; the request is refused, not cut
  // short.
  const hx5host::status past = reader.parse("rd 2 @grid.values 4 3", q, blank);
  ASSERT_FALSE(past);
  EXPECT_NE(past.message.find("expected values 4 to 7 of grid.values, which holds 6"), std::string::npos)
      << past.message;
  {
    std::ofstream f(dir + "/bad.values");
    f << "1 2 x\n";
  }
  // The range asks just for the leading 1, yet the x two places later fails the line: values
  // outside the range must be numbers too.
  const hx5host::status bad = reader.parse("rd 2 @bad.values 0 1", q, blank);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.message.find("holds 'x', not a number"), std::string::npos) << bad.message;
}

// The request code picks the names: member a prints as width for gd but as xpos for cc and ct.
TEST(Script, RepliesReadAsFieldsByName) {
  hx5host::reply r;
  r.result = 0;
  r.a = 1920;
  // 0.5625 is 9/16, exact in binary, so its printed digits are certain.
  r.b = 0.5625f;
  EXPECT_EQ(hx5host::formatreply(op::gd, r), "result 0 width 1920 aspect 0.5625");
  r.result = -1;
  // a and b still hold the gd values here, and none of them may appear in this line.
  EXPECT_EQ(hx5host::formatreply(op::gr, r), "result -1");
  r = {0, 0.5f, 0.25f, 0, 'q', {}};
  EXPECT_EQ(hx5host::formatreply(op::cc, r), "result 0 xpos 0.5 ypos 0.25 key 113 'q'");
  // The text is quoted so that it stays on one line: a quote gains a backslash, and the control
  // byte 1 becomes the four characters \x01.
  r = {0, 0.5f, 0.25f, 0, 0, "a\"b\x01"};
  EXPECT_EQ(hx5host::formatreply(op::ct, r), "result 0 xpos 0.5 ypos 0.25 text \"a\\\"b\\x01\"");
}

}  // namespace

// The dispatcher when an operation runs out of memory.

#include "dispatchfixture.h"

namespace dispatchtest {
namespace {

// An operation whose allocation fails answers -1 with one line that names the request (the dispatcher's, or
// the operation's own where it undoes what it began), posts once, and the same request is served once memory
// is there again.
TEST(OutOfMemory, TheRequestIsRefusedWithOneLineAndTheNextIsServed) {
  struct oom {
    const char* name;                             // the request
    std::function<void(unsigned char*)> request;  // writes it
    const char* line;                             // the last line of its refusal
  };
  // Each request needs storage that no request before it has needed: a window not yet open, the most
  // points yet.
  const oom cases[] = {
      {"cr", opener, "hx5:create: no memory for the windows of slot 0; it stays closed\n"},
      {"dr", [](unsigned char* b) { polyline(b, 200); }, "hx5:dr: out of memory, request refused\n"},
      {"fi", [](unsigned char* b) { polygon(b, 240); }, "hx5:fi: out of memory, request refused\n"},
  };
  for (const oom& c : cases) {
    SCOPED_TRACE(c.name);
    const answer refused = serve(c.request, true);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.posts, 1);
    // The operation may have logged what it began before its storage ran out; the refusal is the last line.
    const std::string line = c.line;
    EXPECT_EQ(refused.lines.find(line), refused.lines.size() - line.size()) << refused.lines;
    const answer served = serve(c.request);
    EXPECT_EQ(served.result, 0) << served.lines;
    EXPECT_EQ(served.posts, 1);
    // The window system's answers to what the request did are taken before the next case.
    testsupport::pump([] { return false; }, 50);
  }
  EXPECT_NE(gv[0], nullptr) << "the window opened once memory was there";
}

}  // namespace
}  // namespace dispatchtest

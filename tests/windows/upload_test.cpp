// What fl shows when it sends only what changed: the window's pixels, read back from the X server, against
// the slot's bitmap, pixel for pixel, after drawing in steps, after er, and after a raster image. The same
// cases run on an X server with MIT-SHM, where the bitmaps' pixels are memory files passed to it; built with
// HX5_TEST_NOSHM, on one without it, where every upload is a plain one; built with HX5_TEST_NOFDS, behind a
// relay that drops the descriptors that a client sends, so that the X server refuses the memory files and
// the bitmaps are System V segments; built with HX5_TEST_ISOLATED, on one that runs in an IPC namespace of
// its own, which cannot attach System V segments but takes memory files; and built with both, on one that
// refuses both kinds, where every upload is a plain one again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "drawing.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xlib.h>

#include "xprobe.h"
#include "xrelay.h"

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection, for reading back what the server shows
bool skipped = false;      // the X server of the case cannot be had here
std::string connecting;    // what the server wrote while it connected

// How the bitmaps' pixels are shared with the X server of the case.
enum class sharing { none, files, systemv };
#if defined(HX5_TEST_NOSHM) || (defined(HX5_TEST_ISOLATED) && defined(HX5_TEST_NOFDS))
constexpr sharing shared = sharing::none;
#elif defined(HX5_TEST_NOFDS)
constexpr sharing shared = sharing::systemv;
#else
constexpr sharing shared = sharing::files;
#endif

#ifdef HX5_TEST_ISOLATED
// Puts an Xvfb that runs in an IPC namespace of its own first on PATH; false where namespaces cannot be made.
bool isolatexserver() {
  if (std::system("unshare --ipc true 2>/dev/null") != 0) return false;
  const std::string dir = ::testing::TempDir() + "hx5-refused-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string wrapper = dir + "/Xvfb";
  std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --ipc /usr/bin/Xvfb \"$@\"\n";
  chmod(wrapper.c_str(), 0700);
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  return true;
}
#endif

struct environment : ::testing::Environment {
  void SetUp() override {
#if defined(HX5_TEST_NOSHM)
    launchinprocess(probe, false, defaultwidth, defaultheight, {"-extension", "MIT-SHM"});
#else
#ifdef HX5_TEST_ISOLATED
    skipped = !isolatexserver();
    if (skipped) return;
#endif
    testing::internal::CaptureStderr();
#ifdef HX5_TEST_NOFDS
    relayedxserver(false);
    ASSERT_TRUE(platform::opendisplay());
    probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    launchapplication();
#else
    launchinprocess(probe, false);
#endif
    connecting = testing::internal::GetCapturedStderr();
#endif
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// Turns the loop until the X server has done what the display pass sent it.
void shown() {
  pump([] { return false; }, 50);
  XSync(probe, False);
}

// The pixels where the window and its bitmap differ, as "x,y" (y up), at most a few; empty when they agree.
std::string differences(int slot) {
  const platform::bitmap& bm = *gc[slot];
  bm.flush();
  const screenshot screen(probe, slotxid(slot));
  std::string out;
  int n = 0;
  for (int r = 0; r < bm.height(); ++r)
    for (int c = 0; c < bm.width(); ++c) {
      std::uint32_t px;
      std::memcpy(&px, bm.data() + static_cast<std::ptrdiff_t>(r) * bm.stride() + 4 * c, 4);
      const int y = bm.height() - 1 - r;
      if ((px & 0xffffffu) != screen.at(c, y) && n++ < 5)
        out += std::to_string(c) + "," + std::to_string(y) + " ";
    }
  return n == 0 ? "" : std::to_string(n) + " pixels differ, first " + out;
}

// A polyline of points in display-width units.
void polyline(std::vector<float> x, std::vector<float> y) {
  pathop(false, static_cast<int>(x.size()), x.data(), y.data());
}

#if !defined(HX5_TEST_NOSHM)
// Runs before the cases below. Where the X server refuses both kinds of segment, the cases then check the
// plain uploads that follow the refusal; where it takes one, the connection says nothing of the other.
TEST(Attach, TheConnectionSaysInOneLineOnlyThatTheXServerTakesNoSegmentAndNoneIsTriedAgain) {
  if (skipped) GTEST_SKIP() << "no IPC namespace can be made here";
  int opcode = 0;
  int event = 0;
  int error = 0;
  ASSERT_TRUE(XQueryExtension(probe, "MIT-SHM", &opcode, &event, &error)) << "the X server lacks MIT-SHM";
  EXPECT_EQ(occurrences(connecting, "cannot attach this process's shared memory"),
            shared == sharing::none ? 1u : 0u)
      << connecting;
  EXPECT_EQ(occurrences(connecting, "X error"), 0u) << connecting;
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  ASSERT_EQ(create(1, 0.5f, 0.1f, 0.9f, 0.35f), 0);
  pump([] { return false; }, 50);
  destroy(0);
  destroy(1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(said, "shared memory"), 0u) << said;
  EXPECT_EQ(occurrences(said, "X error"), 0u) << said;
}
#endif

struct Upload : ::testing::Test {
  void SetUp() override {
    if (skipped) GTEST_SKIP() << "no IPC namespace can be made here";
    ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);  // 1024 by 640 on the 2560-wide display
    cur = 0;
    // Four colours, the reds, then the greens, then the blues; a 3-pixel solid pen in the third.
    const float planes[] = {1, 0, 0.9f, 0.1f, 1, 0, 0.1f, 0.6f, 1, 0, 0.1f, 0.9f};
    ASSERT_EQ(style(1, 3, 2, 4, planes), 0);
    ASSERT_EQ(erase(0), 0);
    ASSERT_EQ(flush(0), 0);
    shown();
  }
  void TearDown() override {
    if (!skipped) destroy(0);
  }
};

TEST_F(Upload, TheWindowShowsTheBitmapAfterEachStepOfDrawing) {
  ASSERT_EQ(differences(0), "");
  struct step {
    const char* what;
    void (*draw)();
  } const steps[] = {
      {"a short stroke in a corner",
       [] {
         polyline({0.01f, 0.05f}, {0.01f, 0.03f});
       }},
      {"a long curve across",
       [] {
         std::vector<float> x, y;
         for (int i = 0; i < 1000; ++i) {
           x.push_back(0.0004f * static_cast<float>(i));
           y.push_back(0.1f + 0.08f * static_cast<float>((i * 37) % 100) / 100.0f);
         }
         polyline(x, y);
       }},
      {"two strokes far apart, one fl",
       [] {
         polyline({0.0f, 0.02f}, {0.2f, 0.24f});
         polyline({0.38f, 0.4f}, {0.0f, 0.02f});
       }},
      {"a filled polygon over the curve",
       [] {
         const float x[] = {0.1f, 0.2f, 0.15f}, y[] = {0.05f, 0.05f, 0.2f};
         pathop(true, 3, x, y);
       }},
      {"a stroke running off the window",
       [] {
         polyline({0.3f, 0.9f}, {0.1f, 0.5f});
       }},
  };
  for (const step& s : steps) {
    s.draw();
    ASSERT_EQ(flush(0), 0);
    shown();
    EXPECT_EQ(differences(0), "") << s.what;
  }
  // er and fl: the whole page goes, and drawing after it shows as before.
  ASSERT_EQ(erase(0), 0);
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(differences(0), "") << "after er";
  polyline({0.05f, 0.3f}, {0.2f, 0.05f});
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(differences(0), "") << "a stroke after er";
}

// The mappings in this process of at least bytes bytes whose name holds kind: "/SYSV" for System V shared
// memory, "/memfd:hx5-bitmap" for the server's memory files.
int sharedmappings(long long bytes, const char* kind) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line)) {
    if (line.find(kind) == std::string::npos) continue;
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2 && static_cast<long long>(to - from) >= bytes)
      ++n;
  }
  return n;
}

// The System V segments of at least bytes bytes that this process made, and of those the ones marked for
// removal with their last detach.
std::pair<int, int> segments(long long bytes) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);
  std::pair<int, int> n{0, 0};
  while (std::getline(table, line)) {
    long long key = 0, id = 0, size = 0, creator = 0;
    unsigned perms = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %o %lld %lld", &key, &id, &perms, &size, &creator) != 5)
      continue;
    if (creator != getpid() || size < bytes) continue;
    ++n.first;
    if ((perms & 01000) != 0) ++n.second;
  }
  return n;
}

TEST_F(Upload, TheBitmapIsSharedWithTheXServerOnlyWhereItCanBe) {
  const long long bytes = static_cast<long long>(gc[0]->stride()) * gc[0]->height();
  // A bitmap that is to move into a memory file begins in memory of this process's own.
  EXPECT_EQ(sharedmappings(bytes, "/memfd:hx5-bitmap"), 0);
  EXPECT_EQ(sharedmappings(bytes, "/SYSV"), shared == sharing::systemv ? 1 : 0);
  // Once shown, a System V segment is marked for removal: it goes with its last detach, even should the
  // server be killed. A memory file goes with its last mapping anyway.
  EXPECT_EQ(segments(bytes), shared == sharing::systemv ? std::make_pair(1, 1) : std::make_pair(0, 0));
  // Three pages through the connection are more than the move into a memory file costs, and the pixels
  // keep what they held: a stroke over them is shown from the file as the bitmap has it.
  const float x[] = {0.02f, 5.0f, 5.0f, 0.02f}, y[] = {-1.0f, -1.0f, 5.0f, 5.0f};
  for (int i = 0; i < 3; ++i) {
    pathop(true, 4, x, y);
    ASSERT_EQ(flush(0), 0);
    shown();
  }
  EXPECT_EQ(sharedmappings(bytes, "/memfd:hx5-bitmap"), shared == sharing::files ? 1 : 0);
  polyline({0.01f, 0.05f}, {0.01f, 0.03f});
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(differences(0), "");
  if (shared == sharing::none) return;
  // Closing the slot detaches its segment.
  destroy(0);
  pump([] { return false; }, 20);
  XSync(probe, False);
  EXPECT_EQ(sharedmappings(bytes, "/memfd:hx5-bitmap"), 0);
  EXPECT_EQ(sharedmappings(bytes, "/SYSV"), 0);
  EXPECT_EQ(segments(bytes).first, 0);
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);
}

TEST_F(Upload, AnFlSendsOnlyWhatWasDrawnSinceTheLastOne) {
  // Pixels changed behind the drawing's back, unmarked, stay off the screen through an fl of a stroke
  // elsewhere: the upload took only the stroke's box.
  cairo_t* cr = gc[0]->context();
  cairo_set_source_rgba(cr, 0, 0, 1, 1);
  cairo_rectangle(cr, 400, 200, 50, 50);
  cairo_fill(cr);
  polyline({0.01f, 0.05f}, {0.01f, 0.03f});
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(420, 220), 0xffffffu);
  // The stroke is shown and the square is all that differs.
  EXPECT_EQ(differences(0).rfind("2500 pixels differ", 0), 0u) << differences(0);
  // Marked, the same change is shown by the next fl.
  gc[0]->mark(400, 200, 450, 250);
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(420, 220), 0x0000ffu);
  EXPECT_EQ(differences(0), "");
}

}  // namespace

// The round trips to the X server that a window costs, counted by a relay between the server's connection and
// Xvfb, without a window manager: opening the display waits nine times, the first cr at most four times, a
// later one not at all, and neither do showing the windows, drawing and the display pass that uploads it.
// The relay also spoils a shared-memory attach, for the fallback to uploads through the connection, and
// counts requests by kind: the crosshair cursor is made only when the pointer first enters a window.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "drawing.h"
#include "platform.h"
#include "windows.h"
#include "xrelay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/render.h>
#include <X11/extensions/shmproto.h>

#include "inprocess.h"
#include "xprobe.h"

namespace {

using namespace testsupport;

xrelay* relay = nullptr;  // between the server's connection and Xvfb
long atconnection = 0;    // round trips that opening the display took
long queries = 0;         // questions about extensions that opening the display asked

struct environment : ::testing::Environment {
  void SetUp() override {
    relay = relayedxserver();
    ASSERT_TRUE(platform::opendisplay());
    atconnection = relay->roundtrips();
    queries = relay->requests(X_QueryExtension);
    launchapplication();
    // The pointer waits in a corner that no window covers, so that only the cursor test moves it into one.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XTestFakeMotionEvent(d, DefaultScreen(d), 5, 5, CurrentTime);
    XCloseDisplay(d);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// The round trips that f took.
template <typename F>
long counted(F f) {
  const long before = relay->roundtrips();
  f();
  return relay->roundtrips() - before;
}

// The relay's own count, on a connection of the test's: each wait counts once, however many replies end it,
// and requests without a reply count nothing.
TEST(RoundTrips, TheRelayCountsEachWaitOnce) {
  Display* d = XOpenDisplay(relay->display().c_str());
  ASSERT_NE(d, nullptr);
  char a[] = "HX5_A";
  char b[] = "HX5_B";
  char c[] = "HX5_C";
  char* names[] = {a, b, c};
  Atom atoms[3];
  struct step {
    const char* what;
    long trips;
    void (*run)(Display*, char**, Atom*);
  } const steps[] = {
      {"XSync", 1, [](Display* dd, char**, Atom*) { XSync(dd, False); }},
      {"three atoms in one batch", 1,
       [](Display* dd, char** n, Atom* at) { XInternAtoms(dd, n, 3, False, at); }},
      {"two property reads", 2,
       [](Display* dd, char**, Atom*) {
         for (int i = 0; i < 2; ++i) {
           Atom type = 0;
           int format = 0;
           unsigned long n = 0;
           unsigned long left = 0;
           unsigned char* data = nullptr;
           XGetWindowProperty(dd, DefaultRootWindow(dd), XA_RESOURCE_MANAGER, 0, 1, False, AnyPropertyType,
                              &type, &format, &n, &left, &data);
           if (data != nullptr) XFree(data);
         }
       }},
      {"a window made, named and mapped, flushed", 0,
       [](Display* dd, char**, Atom*) {
         const Window w = XCreateSimpleWindow(dd, DefaultRootWindow(dd), 0, 0, 10, 10, 0, 0, 0);
         XStoreName(dd, w, "relay");
         XMapWindow(dd, w);
         XFlush(dd);
       }},
  };
  XSync(d, False);
  for (const step& s : steps) EXPECT_EQ(counted([&] { s.run(d, names, atoms); }), s.trips) << s.what;
  XCloseDisplay(d);
}

// Opening the display asks about each extension once, and all but Xlib's first question together: what is
// left of its waits is Xlib's own (the set-up, BIG-REQUESTS twice, the keyboard extension's use and its
// question, with which the others go), the generic events' version, the monitors, and the RENDER and XFIXES
// versions that the cursor library needs, the RENDER one bringing the answer to the shared-memory attach.
TEST(RoundTrips, OpeningTheDisplayAsksAboutEachExtensionOnceAndWaitsNineTimes) {
  EXPECT_LE(queries, 7);
  EXPECT_LE(atconnection, 9);
}

TEST(RoundTrips, TheFirstCrWaitsAtMostFourTimesALaterOneAndShowingAndDrawingNever) {
  const float planes[] = {1, 0, 1, 0, 1, 0};
  long first = 0;
  long later = 0;
  long shown = 0;
  long drawn = 0;
  first = counted([] { ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0); });
  later = counted([] { ASSERT_EQ(create(1, 0.5f, 0.1f, 0.9f, 0.35f), 0); });
  // The first display passes, which send the whole pictures, and the windows' map notifications.
  shown = counted([] {
    for (int i = 0; i < 10; ++i) platform::runonce(platform::defaultmode, 5);
  });
  // Drawing and its display pass, which uploads what changed, wait for nothing more.
  drawn = counted([&] {
    cur = 0;
    ASSERT_EQ(style(1, 1, 1, 2, planes), 0);
    ASSERT_EQ(erase(0), 0);
    const float x[] = {0.01f, 0.2f, 0.3f}, y[] = {0.01f, 0.2f, 0.05f};
    pathop(false, 3, x, y);
    ASSERT_EQ(flush(0), 0);
    platform::runonce(platform::defaultmode, 0);
  });
  std::printf(
      "round trips: connection %ld, first cr %ld, second cr %ld, their first display passes and the "
      "windows shown %ld, er dr fl and their display pass %ld\n",
      atconnection, first, later, shown, drawn);
  EXPECT_LE(first, 4);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(drawn, 0);
  destroy(0);
  destroy(1);
}

// A page of one colour (a new window's, an erased one) is filled on the X server, which then reads none of
// its pixels; a page with a stroke on it is uploaded, its changed box alone.
TEST(Uploads, APageOfOneColourIsFilledOnTheXServerAndNotSent) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int shm = 0;
  int event = 0;
  int error = 0;
  const bool hasshm = XQueryExtension(d, "MIT-SHM", &shm, &event, &error) != 0;
  XCloseDisplay(d);
  const auto puts = [&] {
    return relay->requests(X_PutImage) + (hasshm ? relay->requests(shm, X_ShmPutImage) : 0);
  };
  const auto fills = [] { return relay->requests(X_PolyFillRectangle); };
  const auto pass = [] {
    for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  };
  // The drawing library's first surface on the display probes the X server with uploads of its own, once; a
  // window shown first takes that out of the counts.
  ASSERT_EQ(create(3, 0.5f, 0.1f, 0.9f, 0.35f), 0);
  pass();
  destroy(3);
  pass();
  const long put0 = puts();
  const long fill0 = fills();
  ASSERT_EQ(create(2, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  cur = 2;
  pass();
  EXPECT_EQ(puts() - put0, 0) << "the new white page was uploaded";
  EXPECT_GE(fills() - fill0, 1) << "the new white page was not filled";

  const float planes[] = {1, 0, 1, 0, 1, 0};
  ASSERT_EQ(style(1, 1, 1, 2, planes), 0);
  const float x[] = {0.01f, 0.2f}, y[] = {0.1f, 0.1f};
  pathop(false, 2, x, y);
  ASSERT_EQ(flush(2), 0);
  pass();
  EXPECT_EQ(puts() - put0, 1) << "the stroke's box was not uploaded once";

  const long put1 = puts();
  const long fill1 = fills();
  ASSERT_EQ(erase(2), 0);
  ASSERT_EQ(flush(2), 0);
  pass();
  EXPECT_EQ(puts() - put1, 0) << "the erased page was uploaded";
  EXPECT_GE(fills() - fill1, 1) << "the erased page was not filled";
  destroy(2);
}

// The first picture of a page sends only what is not white, which the image holds already: a frame's
// box is four thin sides, and its interior is not sent.
TEST(Uploads, AFramesFirstPictureSendsItsFourSidesAlone) {
  const auto puts = [] { return relay->requests(X_PutImage); };
  ASSERT_EQ(create(2, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  cur = 2;
  for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  const long put0 = puts();
  const float planes[] = {1, 0, 1, 0, 1, 0};
  ASSERT_EQ(style(1, 1, 1, 2, planes), 0);
  const float x[] = {0.05f, 0.3f, 0.3f, 0.05f, 0.05f}, y[] = {0.05f, 0.05f, 0.2f, 0.2f, 0.05f};
  pathop(false, 5, x, y);
  ASSERT_EQ(flush(2), 0);
  for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  EXPECT_EQ(puts() - put0, 4);
  // A later picture sends its box whole: the image no longer holds white throughout.
  pathop(false, 5, x, y);
  ASSERT_EQ(flush(2), 0);
  for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  EXPECT_EQ(puts() - put0, 5);
  destroy(2);
}

// A new window's work on the X server comes before its first picture: its image is painted white as it is
// made, and sent before the slot's bitmap is made, so that the X server does that work meanwhile; the first
// picture, a white page, sends nothing more into the image. The back pixmap, which only layers need, is not
// made with the window.
TEST(Uploads, ANewWindowsImageIsPaintedAsItIsMadeAndItsFirstPictureSendsNothingIntoIt) {
  const auto fills = [] { return relay->requests(X_PolyFillRectangle); };
  const auto pixmaps = [] { return relay->requests(X_CreatePixmap); };
  const auto copies = [] { return relay->requests(X_CopyArea); };
  const long fill0 = fills();
  const long pixmap0 = pixmaps();
  const long copy0 = copies();
  ASSERT_EQ(create(4, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  // The relay counts what passes as it passes: the paint went during cr, before any display pass.
  for (int i = 0; i < 100 && fills() == fill0; ++i) usleep(5000);
  EXPECT_EQ(fills() - fill0, 1) << "the image's first paint did not go with the window";
  // The pixmaps went before the paint; the display passes may make the cursor's, the display's first time.
  EXPECT_EQ(pixmaps() - pixmap0, 2) << "pixmaps other than the image and the layer's were made";
  for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  EXPECT_EQ(fills() - fill0, 1) << "the first picture filled the image again";
  EXPECT_GE(copies() - copy0, 1) << "the first picture was not shown";
  destroy(4);
}

// The crosshair is the windows' cursor, but its images are loaded, and the cursor made, only when the pointer
// first enters one of them: until then nothing of the server shows it. Entering one window gives it to both,
// and what the cursor library asks of the X server was asked at connection, so none of it waits.
TEST(Cursors, TheCrosshairIsMadeWhenThePointerFirstEntersAWindowAndServesEveryWindow) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int render = 0;
  int event = 0;
  int error = 0;
  ASSERT_TRUE(XQueryExtension(d, "RENDER", &render, &event, &error));
  const auto cursors = [render] {
    return relay->requests(render, X_RenderCreateCursor) + relay->requests(X_CreateGlyphCursor);
  };
  // The cursor's serial where the pointer is, after moving it to the root position (x, y); the round trips
  // that the server took meanwhile are added to trips.
  long trips = 0;
  const auto pointed = [d, &trips](int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
    trips += counted([] { pump([] { return false; }, 50); });
    XSync(d, False);
    XFixesCursorImage* image = XFixesGetCursorImage(d);
    const unsigned long serial = image != nullptr ? image->cursor_serial : 0;
    XFree(image);
    return serial;
  };
  const unsigned long root = pointed(5, 5);
  const long before = cursors();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128 at root (256, 1440 - 256 - 128)
  ASSERT_EQ(create(1, 0.3f, 0.1f, 0.4f, 0.15f), 0);  // at root (768, 1056)
  pump([] { return false; }, 100);
  EXPECT_EQ(cursors(), before) << "a cursor made before the pointer came";
  const unsigned long first = pointed(300, 1100);
  EXPECT_EQ(cursors(), before + 1);
  EXPECT_EQ(trips, 0);
  EXPECT_NE(first, root) << "the window shows the root's cursor";
  EXPECT_EQ(pointed(800, 1100), first) << "the other window";
  EXPECT_EQ(cursors(), before + 1);
  EXPECT_EQ(pointed(5, 5), root);
  destroy(0);
  destroy(1);
  XCloseDisplay(d);
}

// A stroke five pixels wide across the slot's lower part, in black, shown by fl.
void stroke(int slot) {
  const float planes[] = {1, 0, 1, 0, 1, 0};
  cur = slot;
  ASSERT_EQ(style(1, 5, 1, 2, planes), 0);
  const float x[] = {0.05f, 0.3f}, y[] = {0.1f, 0.1f};
  pathop(false, 2, x, y);
  ASSERT_EQ(flush(slot), 0);
}

// Sends the slot's page through the connection until its bitmap has moved into a memory file: a page that
// black covers all but a strip at its left side, shown by fl three times, is more than the move's worth.
// The page is erased and shown again afterwards.
void share(int slot) {
  const float planes[] = {1, 0, 1, 0, 1, 0};
  cur = slot;
  ASSERT_EQ(style(1, 1, 1, 2, planes), 0);
  const float x[] = {0.02f, 5.0f, 5.0f, 0.02f}, y[] = {-1.0f, -1.0f, 5.0f, 5.0f};
  for (int i = 0; i < 3; ++i) {
    pathop(true, 4, x, y);
    ASSERT_EQ(flush(slot), 0);
    pump([] { return false; }, 20);
  }
  ASSERT_EQ(erase(slot), 0);
  ASSERT_EQ(flush(slot), 0);
  pump([] { return false; }, 20);
}

// After the attaches at connection held, the X server refuses a later one, of a bitmap's memory file (the
// relay spoils the segment's name): one line, shared uploads end for the display, and every window's picture
// is sent again through the connection, the pictures that the failed uploads held among them. Last in this
// file: the display has no sharing after it.
TEST(SharedMemory, AFailedAttachEndsSharedUploadsAndEveryPictureIsSentAgain) {
  // The test's own connection, which leaves the server's X error handler in place.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const auto shownpixel = [d](unsigned long w, int x, int y) {
    XSync(d, False);
    return screenshot(d, w).at(x, y);
  };
  int opcode = 0;
  int event = 0;
  int error = 0;
  ASSERT_TRUE(XQueryExtension(d, "MIT-SHM", &opcode, &event, &error));
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  share(0);
  const long shared = relay->requests(opcode, X_ShmPutImage);
  stroke(0);
  pump([] { return false; }, 100);
  ASSERT_EQ(shownpixel(slotxid(0), 150, 102), 0x000000u) << "the stroke through shared memory";
  ASSERT_EQ(relay->requests(opcode, X_ShmPutImage), shared + 1);
  testing::internal::CaptureStderr();
  // The attach of a memory file: major, minor, length, then the segment's name; the file goes beside it.
  relay->spoil(opcode, X_ShmAttachFd, 4);
  ASSERT_EQ(create(1, 0.5f, 0.1f, 0.9f, 0.35f), 0);
  share(1);
  stroke(1);
  pump([] { return false; }, 300);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(relay->spoiled());
  EXPECT_EQ(occurrences(said, "a shared-memory request to the X server failed"), 1u) << said;
  EXPECT_EQ(shownpixel(slotxid(1), 150, 102), 0x000000u) << "the stroke whose upload failed";
  EXPECT_EQ(shownpixel(slotxid(1), 150, 200), 0xffffffu);
  // Both windows go on showing what is drawn.
  for (const int slot : {0, 1}) {
    cur = slot;
    const float x[] = {0.05f, 0.3f}, y[] = {0.3f, 0.3f};
    pathop(false, 2, x, y);
    ASSERT_EQ(flush(slot), 0);
  }
  pump([] { return false; }, 100);
  for (const int slot : {0, 1}) EXPECT_EQ(shownpixel(slotxid(slot), 150, 307), 0x000000u) << "slot " << slot;
  destroy(0);
  destroy(1);
  XCloseDisplay(d);
}

}  // namespace

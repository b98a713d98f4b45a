// The window lifecycle: opening, re-activating and closing slots, and the application delegate.

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "windows.h"

namespace {

// The main window's style: titled, closable and miniaturizable, not resizable.
constexpr unsigned mainstyle =
    platform::window::titled | platform::window::closable | platform::window::miniaturizable;

bool inrange(int window) {
  return window >= 0 && window < nslots;
}

// How near a whole pixel a product of display width and corners must come to be taken as that pixel.
constexpr float pixelsnap = 1e-3f;

// A corner or side of the content rectangle in pixels, from its single-precision product: a product within
// pixelsnap of a whole pixel is that pixel. Corners like 0.05 and 0.45 differ by 0.39999998 in single
// precision, which on a 1920-wide display gives 767.99994; the window, cut to whole pixels, would then be a
// pixel narrower than the scale of 768 that its plot units promise.
double pixels(float product) {
  const float whole = std::nearbyint(product);
  return std::fabs(product - whole) <= pixelsnap ? whole : product;
}

}  // namespace

void KETDelegate::applicationDidFinishLaunching() {
  const platform::rect screen = platform::mainscreen();
  width = static_cast<float>(screen.w);
  height = static_cast<float>(screen.h);
  for (int s = 0; s < nslots; ++s) {
    cv[s] = nullptr;
    gv[s] = nullptr;
    gc[s] = nullptr;
    wvis[s] = 0;
  }
}

int create(int window, float x0, float y0, float x1, float y1) {
  if (!inrange(window)) return -1;
  if (gv[window] != nullptr && wvis[window] == 1) {
    setactive(window);
    return 0;
  }
  const float scale = width * (x1 - x0);
  const platform::rect r{pixels(width * x0), pixels(width * y0), pixels(scale), pixels(width * (y1 - y0))};
  const double menu = r.h - platform::window::contentRectForFrameRect(r, mainstyle).h;
  std::fprintf(stderr, "hx5:create: %.3f %.3f %.3f %.3f menu %.3f\n", r.x, r.y, r.w, r.h, menu);

  // Everything that needs memory of its own is made first; should any of it fail, the slot stays closed and
  // what was made is closed again. From the slot's entries on, nothing allocates but the bitmap, which a slot
  // may lack.
  platform::window* main = nullptr;
  platform::window* overlay = nullptr;
  std::unique_ptr<KETView> mainview;
  std::unique_ptr<KETView> overlayview;
  bool made = false;
  try {
    mainview = std::make_unique<KETView>(r);
    overlayview = std::make_unique<KETView>(r);
    main = platform::window::create(r, mainstyle);
    overlay = platform::window::create(r, platform::window::borderless);
    if (main != nullptr && overlay != nullptr) {
      overlay->setBackgroundColor(0, 0, 0, 0);
      overlay->orderAbove(main);
      overlay->setAlphaValue(1.0);
      overlay->setOpaque(false);
      overlay->setFrame(main->frame(), false);
      main->addChildWindow(overlay);
      made = true;
    }
  } catch (const std::bad_alloc&) {
    made = false;
  }
  if (!made) {
    if (main != nullptr) main->close();
    if (overlay != nullptr) overlay->close();
    if (platform::hasdisplay())
      std::fprintf(stderr, "hx5:create: no memory for the windows of slot %d; it stays closed\n", window);
    else
      std::fprintf(stderr, "hx5:create: no window system\n");
    return -1;
  }

  gv[window] = mainview.get();
  cv[window] = overlayview.get();
  cv[window]->setOpts(0);
  main->setContentView(std::move(mainview));
  overlay->setContentView(std::move(overlayview));
  main->setDelegate(gv[window]);
  gv[window]->setArea(nullptr);

  gc[window] = platform::bitmap::create(r.w, r.h);
  std::fprintf(stderr, "hx5:windows: main %p crosshair %p\n", static_cast<void*>(main),
               static_cast<void*>(overlay));
  // The bitmap keeps the preparation, for a context it must make afresh after a failed drawing.
  if (gc[window]) gc[window]->prepare(gcprep);
  erase(window);
  setactive(window);
  wvis[window] = 1;
  gv[window]->setXo(x0);
  gv[window]->setYo(y0);
  gv[window]->setSx(scale);
  gv[window]->setSy(scale);
  main->makeKeyAndOrderFront();
  std::fprintf(stderr, "hx5:create: main %d overlay %d scale %.3f.\n", static_cast<int>(main->windowNumber()),
               static_cast<int>(overlay->windowNumber()), static_cast<double>(scale));
  return 0;
}

int destroy(int window) {
  if (!inrange(window) || gv[window] == nullptr) return -1;
  gv[window]->close();
  cv[window] = nullptr;
  gv[window] = nullptr;
  gc[window].reset();
  wvis[window] = 0;
  return 0;
}

void setactive(int window) {
  for (int i = 0; i < nslots; ++i) {
    if (gv[i] == nullptr || gv[i]->window() == nullptr) continue;
    // Built on the stack: a title fits the window's own storage, so retitling allocates nothing.
    char title[32];
    const int n =
        std::snprintf(title, sizeof title, "KET %d - %s", i + 1, i == window ? "active" : "inactive");
    gv[i]->window()->setTitle(std::string_view(title, static_cast<std::size_t>(n)));
  }
  if (inrange(window) && gv[window] != nullptr && gv[window]->window() != nullptr)
    gv[window]->window()->makeKeyWindow();
  platform::application::sharedApplication().updateWindows();
}

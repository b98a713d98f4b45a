// Windows: the slot table of five plot windows, the display metrics, the window lifecycle, the plot view
// class and the page operations.
//
// The slot table is plain file-level state read directly by the drawing, raster and cursor subsystems. A slot
// is open when gv[s] is set and wvis[s] is 1; an open slot has both views, and its bitmap gc[s] may still be
// null when no bitmap could be made, in which case every drawing call for it does nothing.
#pragma once

#include <memory>

#include "platform.h"

// The server's view class. Every open slot has two: the main view, which shows the slot's bitmap, and the
// overlay view, which shows the crosshair. A view tells which it is from its window: an overlay's window has
// a parent window. The properties are plain stored values that the drawing operations read; an instance made
// without a window (as tests do) has them all and draws nowhere.
class KETView : public platform::view, public platform::windowdelegate {
 public:
  KETView() = default;
  explicit KETView(platform::rect frame) : platform::view(frame) {}

  int opts() const { return opts_; }
  void setOpts(int v) { opts_ = v; }
  float xo() const { return xo_; }
  void setXo(float v) { xo_ = v; }
  float yo() const { return yo_; }
  void setYo(float v) { yo_ = v; }
  float sx() const { return sx_; }
  void setSx(float v) { sx_ = v; }
  float sy() const { return sy_; }
  void setSy(float v) { sy_ = v; }
  // The tracking area now installed; owned by the view through the platform, not by this property.
  platform::trackingarea* area() const { return area_; }
  void setArea(platform::trackingarea* v) { area_ = v; }

  // Main views copy their slot's bitmap; overlay views draw the crosshair.
  void drawRect(cairo_t* context, platform::rect dirty) override;
  // Puts the crosshair cursor over every open main view.
  void resetCursorRects() override;
  void windowDidResize() override;
  bool isOpaque() const override;
  // The main view's bitmap where it is shown unscaled: erased white when the slot is made, it stays opaque.
  const platform::bitmap* picture() const override;
  bool acceptsFirstResponder() override;
  bool becomeFirstResponder() override;
  // Ends the server when the host has gone; else lines the overlay up with the main window.
  void becomeKeyWindow() override;
  // Replaces the view's one tracking area by a new one over its bounds.
  void updateTrackingAreas() override;
  void mouseEntered() override {}
  void mouseExited() override {}
  // Clears the slot of this main view: releases its bitmap and empties its entries.
  void windowWillClose() override;
  // Closes the overlay window and then this view's window.
  void close();

 private:
  int opts_ = 0;                            // cursor option bits; overlay views only
  float xo_ = 0;                            // main views: left edge of the content, display-width units
  float yo_ = 0;                            // main views: bottom edge of the content, display-width units
  float sx_ = 0;                            // main views: pixels per plot unit along x, the content width
  float sy_ = 0;                            // main views: pixels per plot unit along y, the same value as sx
  platform::trackingarea* area_ = nullptr;  // the tracking area installed by the last update; null before
};

// Number of window slots; slot numbers run from 0 to nslots - 1.
inline constexpr int nslots = 5;

extern KETView* gv[nslots];  // main view of each slot; not owned; null while closed
extern KETView* cv[nslots];  // overlay view of each slot; not owned; null while closed
extern std::unique_ptr<platform::bitmap> gc[nslots];  // each slot's bitmap; owned by the slot
extern unsigned char wvis[nslots];                    // 1 once create has built the slot; 0 while closed
extern int cur;       // the current slot, always 0..4; set by the dispatcher only
extern float width;   // main display width in pixels, read at launch
extern float height;  // main display height in pixels, read at launch

// The application delegate: reads the display size and empties the slot table when launching finishes.
class KETDelegate : public platform::appdelegate {
 public:
  void applicationDidFinishLaunching() override;
};

// Gives a new slot bitmap's context its initial drawing state: antialiasing on, round joins and butt caps.
// The curve tolerance keeps the drawing library's default: only straight lines are drawn, and a coarse
// tolerance makes its stroker drop thin lines altogether. Width, dash and colour are left to the drawing
// operations, which set them for every path. Does nothing for a null context (a slot whose bitmap could not
// be made).
void gcprep(cairo_t* context);

// Opens slot window with the content rectangle (x0, y0)-(x1, y1) in display-width units, or re-activates it
// when open. 0, or -1 for a slot outside 0..4.
int create(int window, float x0, float y0, float x1, float y1);

// Closes an open slot. 0, or -1 for a slot outside 0..4 or a closed slot.
int destroy(int window);

// Retitles every open window and makes slot window's main window key. window must lie in 0..4.
void setactive(int window);

// Fills the slot's bitmap with white. 0, or -1 for a slot outside 0..4.
int erase(int window);

// Marks the slot's main view for display. 0, or -1 for a slot outside 0..4.
int flush(int window);

// Stores the slot's height over width in *aspect (NaN for a closed slot). 0, or -1 for a slot outside 0..4,
// with *aspect untouched.
int getrootsize(int window, float* aspect);

// Stores the display width and its height over width in out[0] and out[1]. Always 0.
int getratio(float* out);

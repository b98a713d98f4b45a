// Windows: the slot table of five plot windows, the display metrics, the window lifecycle, the plot view class
// and the page operations.
//
// The slot table is plain file-level state read directly by the drawing, raster and cursor subsystems. A slot
// is open when gv[s] is set and wvis[s] is 1; an open slot has both views, and its bitmap gc[s] may still be
// null when no bitmap could be made, in which case every drawing call for it does nothing.
#pragma once

#include <memory>

#include "platform.h"

// The server's view class. Every open slot has two: the main view, which shows the slot's bitmap, and the
// overlay view, which shows the crosshair. The properties are plain stored values that the drawing operations
// read; an instance made without a window (as tests do) has them all and draws nowhere.
class KETView {
 public:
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

 private:
  int opts_ = 0;   // cursor option bits; overlay views only
  float xo_ = 0;   // main views: left edge of the content, display-width units
  float yo_ = 0;   // main views: bottom edge of the content, display-width units
  float sx_ = 0;   // main views: pixels per plot unit along x, the content width
  float sy_ = 0;   // main views: pixels per plot unit along y, the same value as sx
};

// Number of window slots; slot numbers run from 0 to nslots - 1.
inline constexpr int nslots = 5;

extern KETView* gv[nslots];                         // main view of each slot; not owned; null while closed
extern KETView* cv[nslots];                         // overlay view of each slot; not owned; null while closed
extern std::unique_ptr<platform::bitmap> gc[nslots];  // each slot's bitmap; owned by the slot
extern unsigned char wvis[nslots];                  // 1 once create has built the slot; 0 while closed
extern int cur;                                     // the current slot, always 0..4; set by the dispatcher only
extern float width;                                 // main display width in pixels, read at launch
extern float height;                                // main display height in pixels, read at launch

// The application delegate: reads the display size and empties the slot table when launching finishes.
class KETDelegate : public platform::appdelegate {
 public:
  void applicationDidFinishLaunching() override;
};

// Gives a new slot bitmap's context its initial drawing state: antialiasing on, round joins, butt caps and a
// curve tolerance of 20 pixels. Width, dash and colour are left to the drawing operations, which set them for
// every path.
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

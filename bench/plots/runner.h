// Running one plotting program under the benchmark's X server and timing it from its start to the moment the
// server holds its whole picture.
//
// The time is measured the same way for every program: from just before the fork that starts it to the last
// damage the X server reports on the root window, whose damage takes in every window drawn on it. The
// program prints a line "done" once it has handed its whole plot on (hx5's host after fl returns, gnuplot
// after its plot command, the PLplot host after plflush); from then on the watch lasts until no damage has
// come for a quiet interval, which is not counted: the last damage before it ends the time. Damage is
// reported once per change from undamaged to damaged and subtracted at once, so the events cost the X server
// nothing per drawing request.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <string>
#include <vector>

namespace plots {

// The benchmark's connection to its X server and the damage watch on the root window.
struct screen {
  Display* dpy = nullptr;  // the connection; its events are the damage reports
  Damage damage = 0;       // damage of the root window, inferiors included
  int damagebase = 0;      // first event code of the DAMAGE extension
  int width = 0;           // root window size in pixels
  int height = 0;
};

// Connects to DISPLAY and starts the watch; ends the program with a message when the server lacks DAMAGE.
screen openscreen();

// One program to run: its arguments, and the text written to its standard input (which stays open until the
// run is over; the program ends when it closes).
struct program {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string input;              // written by a thread of its own, as the program reads it
};

// What one run gave.
struct outcome {
  bool ok = false;      // the program said "done" and the picture came within the limit
  double seconds = 0;   // from the start to the last damage
  double said = 0;      // from the start to the program's "done"
  double quietgap = 0;  // the longest pause in damage after "done" that did not end the watch
  long nonwhite = 0;    // pixels of the screen that are not white at the end, a check that it drew
  std::string failure;  // why not, when not ok: one line, with the end of the program's error output
};

// Runs p once, with its error output in logpath. Waits first until no window is mapped and no damage comes
// for a moment, so that the run before does not reach into this one. quiet and limit are in seconds. When
// snap is not empty, the picture at the end is written there as a PPM file.
outcome run(screen& s, const program& p, const std::string& logpath, double quiet, double limit,
            const std::string& snap = "");

}  // namespace plots

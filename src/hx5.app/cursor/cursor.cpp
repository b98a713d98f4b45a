// The cursor operation: a modal wait for a key or a line of text while the crosshair follows the pointer.
//
// Choices where the request's contract leaves room:
// - Only the pointer's motion inside the current slot's main window counts. A move over another slot's
//   window leaves the crosshair and the reply at the last position inside the current view, since that
//   window's coordinates mean nothing in this one and the crosshair must never stand where the pointer is
//   not.
// - A text that fills its area: once only the closing zero byte still fits, the next key ends the line (it is
//   stored as that zero byte), so the host always gets a terminated text inside the buffer.
// - The closing line of a single key shows the key byte alone: the bytes after it belong to the request.
// - With the current slot closed there is nothing to point at: the reply comes at once, position 0, 0 and an
//   empty key or text, with a diagnostic line; nothing waits. A current window destroyed by someone else
//   during the wait ends the operation at once, as a key without characters would, with the last position
//   inside the view.

#include <cstdio>

#include "cursor.h"
#include "windows.h"

namespace {

// The tracked events the operation waits for.
constexpr unsigned waitmask =
    platform::track::move | platform::track::enter | platform::track::exit | platform::track::key;

// The option bits that the overlay keeps after the operation: all but the crosshair and the unused high bits.
constexpr int keptopts = 0x7f;

// Return and Escape end a line of text; either is stored as the closing zero byte.
constexpr unsigned char returnkey = 13;
constexpr unsigned char escapekey = 27;

// The operation's result for a slot that has no window to point at.
int nowindow(bool text, float* xpos, float* ypos, unsigned char* out, std::size_t capacity) {
  std::fprintf(stderr, "hx5:cursor: slot %d has no window, nothing to point at\n", cur);
  const int count = text && capacity > 0 ? 1 : 0;
  if (capacity > 0) out[0] = 0;
  *xpos = 0;
  *ypos = 0;
  std::fprintf(stderr, "hx5:...cursor op ended %.3f %.3f '%*s'\n", 0.0, 0.0, count, "");
  return 0;
}

// The first byte of a key's UTF-8 characters; 0 for a key without characters (a dead key).
unsigned char firstbyte(const platform::event& e) {
  return e.characters.empty() ? 0 : static_cast<unsigned char>(e.characters[0]);
}

// Stores the byte of one key press, in text mode at count (Return and Escape as the closing zero byte, and
// any key as that byte once only it still fits), in single-key mode as the key. Whether the operation has
// ended.
bool store(bool text, unsigned char c, unsigned char* out, std::size_t& count, std::size_t capacity) {
  if (!text) {
    if (capacity > 0) out[0] = c;
    return true;
  }
  if (c == returnkey || c == escapekey || count + 1 >= capacity) c = 0;
  if (count < capacity) out[count++] = c;
  return c == 0;
}

}  // namespace

int cursor(bool text, int opts, float ax, float ay, float* xpos, float* ypos, unsigned char* out,
           std::size_t capacity) {
  KETView* const view = gv[cur];
  KETView* const overlay = cv[cur];
  platform::window* const win = view != nullptr ? view->window() : nullptr;
  if (win == nullptr || overlay == nullptr) return nowindow(text, xpos, ypos, out, capacity);
  std::size_t count = 0;

  // What the host has drawn so far is on screen when the user points.
  if (gc[cur]) gc[cur]->flush();
  view->setNeedsDisplay(true);
  if ((opts & cursoropt::bell) != 0) platform::bell();
  win->makeKeyAndOrderFront();
  // The views' tracking areas report pointer motion at all times, so the window has nothing to switch on for
  // the moves. Keys come straight from the event queue, so a refused first responder changes nothing.
  if (!win->makeFirstResponder(view)) std::fprintf(stderr, "hx5:cursor: first responder NO!\n");
  overlay->setOpts(opts | cursoropt::crosshair);
  overlay->setNeedsDisplay(true);

  // The normalising width: the view's width in pixels, taken again at every accepted move.
  float scale = static_cast<float>(view->bounds().w);
  const platform::point p = win->mouseLocationOutsideOfEventStream();
  cx = static_cast<float>(p.x / static_cast<double>(width));
  cy = static_cast<float>(p.y / static_cast<double>(width));
  ox = ax * scale / width;
  oy = ay * scale / width;

  for (bool done = false; !done;) {
    const platform::event e = platform::nextevent(waitmask, win);
    // Should the slot close during the wait (its window destroyed by someone else), its views are gone: the
    // operation then ends as on a key without characters, touching neither view again.
    if (gv[cur] != view) {
      store(text, 0, out, count, capacity);
      break;
    }
    switch (e.kind) {
      default:
        // An event of no kind comes when no window system is left to wait on or the window has closed; it
        // ends the operation as a key without characters does.
        done = store(text, 0, out, count, capacity);
        break;
      case platform::track::key:
        // A modifier or lock key on its own is no key press: Shift before a capital must not end the line.
        if (!e.modifier) done = store(text, firstbyte(e), out, count, capacity);
        break;
      case platform::track::move: {
        if (e.window != win) break;
        const platform::point q = view->convertPointFromWindow(e.location);
        const platform::rect b = view->bounds();
        if (!platform::rectcontains(b, q)) break;
        scale = static_cast<float>(b.w);
        cx = static_cast<float>(q.x / static_cast<double>(width));
        cy = static_cast<float>(q.y / static_cast<double>(width));
        overlay->setNeedsDisplay(true);
        break;
      }
      case platform::track::enter:
      case platform::track::exit:
        platform::sendevent(e);
        overlay->setNeedsDisplay(true);
        break;
    }
  }

  if (gv[cur] == view) {
    overlay->setOpts(overlay->opts() & keptopts);
    overlay->setNeedsDisplay(true);
  }

  // A view without a positive width has no plot units to report in.
  const float x = scale > 0 ? cx * width / scale : 0.0f;
  const float y = scale > 0 ? cy * width / scale : 0.0f;
  // A single key has no terminator: only its own byte is shown.
  const int shown = text ? static_cast<int>(count) : (capacity > 0 ? 1 : 0);
  std::fprintf(stderr, "hx5:...cursor op ended %.3f %.3f '%*.*s'\n", static_cast<double>(x),
               static_cast<double>(y), static_cast<int>(count), shown, reinterpret_cast<const char*>(out));
  *xpos = x;
  *ypos = y;
  return 0;
}

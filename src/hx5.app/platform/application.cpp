// The application object: delegate, launch, event loop and termination.

#include <cstdio>
#include <cstdlib>

#include "xaccess.h"

namespace platform {

application& application::sharedApplication() {
  static application app;
  return app;
}

void application::setDelegate(appdelegate* delegate) {
  delegate_ = delegate;
}

void application::finishLaunching() {
  if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
}

void application::run() {
  while (runonce(defaultmode, -1)) {
  }
}

void application::terminate(const void*) {
  // Nothing is left to tidy but the shared segments that the X server has not yet been seen to attach: the
  // host's names stay, and the kernel and the X server free the rest. Exit handlers are skipped, so that a
  // child forked from the server never runs its parent's.
  xaccess::unlinkall();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace platform

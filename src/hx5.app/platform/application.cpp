// The application object: delegate, launch, event loop and termination.

#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace platform {

application& application::sharedApplication() {
  static application app;
  return app;
}

void application::setDelegate(appdelegate* delegate) { delegate_ = delegate; }

void application::finishLaunching() {
  if (delegate_ != nullptr) delegate_->applicationDidFinishLaunching();
}

void application::run() {
  while (runonce(defaultmode, -1)) {
  }
}

void application::terminate(const void*) {
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace platform

#pragma once
// Claims the notification area of the test's display the way a system tray
// does, by owning the selection "_NET_SYSTEM_TRAY_S0", so that the toolkit
// reports one. The in-process tests run on a bare X server that has none.
// Use after the GUI environment has opened the display.

#include <dlfcn.h>

#include <wx/utils.h>

namespace testsupport {

class NotificationAreaOwner {
 public:
  NotificationAreaOwner() : display_(wxGetDisplay()) {
    const auto intern = Xlib<XId(void*, const char*, int)>("XInternAtom");
    const auto root = Xlib<XId(void*)>("XDefaultRootWindow");
    const auto create = Xlib<XId(void*, XId, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long)>(
        "XCreateSimpleWindow");
    const auto own = Xlib<int(void*, XId, XId, unsigned long)>("XSetSelectionOwner");
    if (!display_ || !intern || !root || !create || !own) return;
    window_ = create(display_, root(display_), 0, 0, 1, 1, 0, 0, 0);
    own(display_, intern(display_, "_NET_SYSTEM_TRAY_S0", 0), window_, 0 /* CurrentTime */);
    Flush();
  }
  ~NotificationAreaOwner() {
    // The selection goes with its owner window.
    const auto destroy = Xlib<int(void*, XId)>("XDestroyWindow");
    if (window_ && destroy) destroy(display_, window_);
    Flush();
  }
  NotificationAreaOwner(const NotificationAreaOwner&) = delete;
  NotificationAreaOwner& operator=(const NotificationAreaOwner&) = delete;

 private:
  using XId = unsigned long;  // Xlib's Window and Atom

  // Xlib is loaded by the toolkit; the tests are not linked with it, and its
  // header's macros (None, Success) would clash with the tests' names.
  template <typename F>
  static F* Xlib(const char* name) {
    return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
  }
  void Flush() {
    if (const auto flush = Xlib<int(void*)>("XFlush"); flush && display_) flush(display_);
  }

  void* display_;
  XId window_ = 0;
};

}  // namespace testsupport

#pragma once

#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// A virtual X server (Xvfb, 1600x1200x24) that picks a free display number
// itself. Inside the namespaces of the test's own (netns_run.sh) its socket
// and its compiled keymap are private, so no X server elsewhere on the
// machine can take or remove its display. It never resets, so it accepts
// every client from the moment it is ready until it ends. The server dies
// with the thread that started it, even when the test crashes.
class Xvfb {
 public:
  // Throws std::runtime_error, with Xvfb's log, when the server does not
  // come up within 15 s.
  Xvfb();

  const std::string& display() const { return display_; }  // ":N"
  std::string Log() const { return process_.Log(); }
  // The display and Xvfb's log, for failure messages.
  std::string Describe() const;

 private:
  TempDir logs_;
  Process process_;
  std::string display_;
};

}  // namespace testsupport

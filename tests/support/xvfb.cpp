#include "tests/support/xvfb.h"

#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

Xvfb::Xvfb()
    // -noreset: by default the server resets itself whenever its last client
    // leaves and refuses whoever connects meanwhile, such as a window manager
    // starting just as a poll of the screen ends.
    : process_({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"},
               logs_.path(), {}, "xvfb") {
  // Xvfb writes the display number on a line of its own once it accepts
  // connections; its messages share the log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (display_.empty()) {
    std::istringstream log(process_.Log());
    for (std::string line; display_.empty() && std::getline(log, line);)
      if (std::regex_match(line, std::regex("[0-9]+"))) display_ = ":" + line;
    if (!display_.empty()) break;
    if (!process_.Running() || std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("Xvfb did not start; its log:\n" + process_.Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Xvfb::Describe() const { return "display " + display_ + "; Xvfb's log:\n" + Log(); }

}  // namespace testsupport

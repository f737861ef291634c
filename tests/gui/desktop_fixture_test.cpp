// The desktops of the GUI tests serve every client from the moment they are
// ready. An X server that reset itself whenever its last client left would
// forget what that client left on the screen and refuse whoever connected
// meanwhile (a window manager starting just as a poll of the screen ends);
// a window manager that counted as started before its event loop ran could
// leave the program's first window unmanaged.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "tests/gui/real_desktop.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace testsupport {
void PrintTo(WindowManager manager, std::ostream* os) { *os << (manager == WindowManager::IceWm ? "icewm" : "openbox"); }
}  // namespace testsupport

namespace {

using namespace std::chrono_literals;
using testsupport::RealDesktop;
using testsupport::WindowManager;

TEST(XvfbFixture, KeepsTheRootWindowsPropertiesAndAcceptsEachClientAfterTheLastLeft) {
  testsupport::Xvfb xvfb;
  const testsupport::EnvChanges env{{"DISPLAY", xvfb.display()}, {"XAUTHORITY", std::nullopt}};
  const auto set =
      testsupport::RunCommandCapture({"xprop", "-root", "-f", "QUILL_MARK", "8s", "-set", "QUILL_MARK", "kept"}, 10s, env);
  ASSERT_TRUE(set.ok()) << set.err << "\non " << xvfb.Describe();
  // Each reader is the server's only client, and connects once the one
  // before it has gone.
  for (int reader = 1; reader <= 20; ++reader) {
    SCOPED_TRACE("reader " + std::to_string(reader));
    const auto get = testsupport::RunCommandCapture({"xprop", "-root", "QUILL_MARK"}, 10s, env);
    ASSERT_TRUE(get.ok()) << get.err << "\non " << xvfb.Describe();
    ASSERT_EQ(get.out, "QUILL_MARK(STRING) = \"kept\"\n") << "on " << xvfb.Describe();
  }
}

class DesktopFixture : public ::testing::TestWithParam<WindowManager> {};

TEST_P(DesktopFixture, ManagesAWindowMappedAsSoonAsItIsReady) {
  RealDesktop desktop(GetParam());
  testsupport::TempDir logs;
  testsupport::Process window({"xmessage", "-name", "quill-first-window", "first"}, logs.path(), desktop.Env());
  EXPECT_TRUE(testsupport::WaitFor([&] { return desktop.Manages("quill-first-window"); }, 10s))
      << window.Log() << desktop.Tree();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, DesktopFixture, ::testing::Values(WindowManager::IceWm, WindowManager::Openbox),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

}  // namespace

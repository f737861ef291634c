// The real program on a desktop of its own: window, notification area,
// single instance, logging and the local proxy endpoint on port 7890; and a
// desktop without a notification area.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "config/app_config.pb.h"
#include "tests/gui/real_desktop.h"
#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/net_util.h"
#include "tests/support/ss_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::RealDesktop;
using testsupport::Rect;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr const char* kTitle = "Quillmere Beta v0.0.2";

// Folder holding the built program: QUILL_BIN_DIR when it is set, otherwise a relative "bin",
// which then resolves against the test's working directory.
std::filesystem::path BinDir() {
  const char* dir = std::getenv("QUILL_BIN_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path("bin");
}

// Screenshots go beside the bin folder, so "/x/bin" gives "/x/screenshots"; with the relative
// default "bin" the parent path is empty and the result is a relative "screenshots".
std::filesystem::path ScreenshotDir() { return BinDir().parent_path() / "screenshots"; }

// Local date as YYYY-MM-DD, the suffix of the program's daily log file name; the 16-byte buffer
// holds its 10 characters and the terminator.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

AppConfig::ProgramConfig TwoServers() {
  AppConfig::ProgramConfig config;
  for (const char* name : {"东京 Tokyo", "Frankfurt"}) {
    auto* p = config.mutable_proxy_config()->add_proxies();
    p->set_name(name);
    p->set_type("shadowsocks");
    p->set_server("127.0.0.1");
    p->set_port(9);
    p->mutable_shadowsocks()->set_cipher("aes-256-gcm");
    p->mutable_shadowsocks()->set_password("not-used");
  }
  // -1 matches neither entry's index (0 or 1), unlike the 0 that the recorded-running test sets
  // together with running.
  config.mutable_gui_config()->set_running_index(-1);
  return config;
}

// A copy of the program in a folder of its own, so that "AppConfig.bin" and
// "logs" land beside it.
class RealApp {
 public:
  // The default argument is evaluated afresh on each call, so each RealApp gets its own config;
  // passing std::nullopt writes no AppConfig.bin at all.
  explicit RealApp(RealDesktop& desktop, const std::optional<AppConfig::ProgramConfig>& config = TwoServers())
      : desktop_(desktop) {
    // dir_ already exists here because members are initialised before the constructor body runs.
    std::filesystem::copy_file(BinDir() / "quillmere", exe());
    if (config) WriteFile(dir_ / "AppConfig.bin", config->SerializeAsString());
  }
  // Stopping in the body ends the program before logs_ and dir_ are destroyed, since members are
  // destroyed only after the destructor body.
  ~RealApp() {
    if (process_) process_->Stop();
  }

  std::filesystem::path exe() const { return dir_ / "quillmere"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The program's own log: "logs/velmora_" followed by Today(), so two starts on the same day
  // share one file.
  std::filesystem::path LogFile() const { return dir_ / "logs" / ("velmora_" + Today()); }
  // Returns an empty string while the file does not exist yet, which the tests use as "nothing
  // logged so far"; the error_code overload keeps exists from throwing on a filesystem error.
  std::string LogText() const {
    std::error_code ec;
    return std::filesystem::exists(LogFile(), ec) ? ReadFile(LogFile()) : std::string();
  }

  // May be called again after the program has exited: emplace destroys the previous Process before
  // making the new one, and the copy in dir_ is reused with its config and logs.
  void Start() {
    // Outside a namespace of its own the program meets whatever else holds the port.
    if (!std::getenv("QUILL_NETNS")) {
      // Only checked when QUILL_NETNS is unset; a non-empty result names what already listens on
      // 7890, and starting anyway would test that listener instead of the program.
      const std::string holder = testsupport::OtherListener(7890);
      if (!holder.empty())
        throw std::runtime_error("port 7890 is held by " + holder +
                                 " and no network namespace of the test's own could be made; free the port");
    }
    // The program gets the desktop's environment, so its windows open on that desktop; its
    // standard output is captured under logs_, apart from the logs folder the program writes
    // inside dir_.
    process_.emplace(std::vector<std::string>{exe().string()}, logs_.path(), desktop_.Env(), "app");
  }
  // Dereferences without a check, so it may only be called after Start.
  Process& process() { return *process_; }
  // Empty before Start; the tests stream it into failure messages.
  std::string Output() const { return process_ ? process_->Log() : std::string(); }

 private:
  // A reference, so the RealDesktop must outlive the RealApp; each test declares the desktop
  // first, so it is destroyed last.
  RealDesktop& desktop_;
  TempDir dir_;
  TempDir logs_;
  // Empty until Start; the destructor stops the program only when it was started.
  std::optional<Process> process_;
};

// The window manager's frame around a window's client area.
Rect Outer(RealDesktop& desktop, const std::string& window) {
  // Client area of the window, without the window manager's decorations.
  const Rect client = desktop.Geometry(window);
  const auto extents = desktop.Cardinals(window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
  // Without the property (or with a malformed one) the client rectangle is returned as is, so
  // sizes then lack the frame.
  if (extents.size() != 4) return client;
  // For a client at (10, 30) sized 780 x 570 with extents 10, 10, 30, 0 the frame is at (0, 0)
  // sized 800 x 600.
  return {client.x - extents[0], client.y - extents[2], client.w + extents[0] + extents[1],
          client.h + extents[2] + extents[3]};
}

// Grows the rectangle by margin on each side and clamps the corner at 0 without narrowing it: x 2
// with margin 4 gives x 0 and width w + 8.
Rect Around(const Rect& r, int margin) { return {std::max(0, r.x - margin), std::max(0, r.y - margin), r.w + 2 * margin, r.h + 2 * margin}; }

// Opens the notification-area menu and picks its `index`-th item (1-based).
void TrayMenu(RealDesktop& desktop, int index, const std::filesystem::path& screenshot = {}) {
  auto icon = desktop.TrayIcon();
  // An ASSERT in a void helper returns only from this helper; the calling test carries on.
  ASSERT_TRUE(icon.has_value());
  // Button 3 (right click) at the centre of the icon opens its menu.
  desktop.Click(icon->x + icon->w / 2, icon->y + icon->h / 2, 3);
  // Gives the menu time to appear before the screenshot and the key presses.
  std::this_thread::sleep_for(500ms);
  if (!screenshot.empty()) desktop.Screenshot(screenshot, Rect{1100, 1000, 500, 200});
  // With nothing highlighted at first, index presses of Down land on item index: 1 restores the
  // window and 2 exits, as the menu is built in the tray test.
  for (int i = 0; i < index; ++i) desktop.KeyAnywhere("Down");
  desktop.KeyAnywhere("Return");
}

// Where the desktop has no notification area (openbox), hiding the window
// minimises it instead, and the log says so once.
constexpr const char* kNoTrayLine =
    "[info] No notification area on this desktop: the window is minimised instead of hidden.";

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Counts non-overlapping matches by resuming after each one: part "aa" in "aaaa" is found at 0
  // and 2, giving 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool Minimised(RealDesktop& desktop, const std::string& window) {
  // Polls for up to 10 seconds; "Iconic" means the window manager keeps the window minimised
  // rather than withdrawn.
  return WaitFor([&] { return desktop.WmState(window) == "Iconic"; }, 10s);
}

bool OnScreen(RealDesktop& desktop, const std::string& window) {
  // Both must hold: WM_STATE Normal and a viewable mapping, so a window that is mapped but still
  // marked minimised does not count.
  return WaitFor([&] { return desktop.WmState(window) == "Normal" && desktop.MapState(window) == "IsViewable"; }, 10s);
}

TEST(RealProgram, WindowIsCentredTitledAtItsMinimumSizeWithItsTrayIconAndAboutBox) {
  RealDesktop desktop;
  RealApp app(desktop);
  app.Start();
  // WaitWindow returns an empty id on timeout, which the next ASSERT turns into a failure with the
  // program's output.
  const std::string window = desktop.WaitWindow(kTitle);
  ASSERT_FALSE(window.empty()) << app.Output();
  // Lets the window manager finish placing and framing the window before its geometry is read.
  std::this_thread::sleep_for(500ms);

  const Rect outer = Outer(desktop, window);
  // The 800 x 600 is measured on the frame, decorations included.
  EXPECT_EQ(outer.w, 800);
  EXPECT_EQ(outer.h, 600);
  const auto area = desktop.Cardinals("-root", "_NET_WORKAREA");
  ASSERT_GE(area.size(), 4u);
  // Centred in the work area: for a work area at x 0 that is 1600 wide, x is 400; the tolerance of
  // 1 absorbs the rounding of an odd remainder.
  EXPECT_NEAR(outer.x, area[0] + (area[2] - 800) / 2, 1);
  EXPECT_NEAR(outer.y, area[1] + (area[3] - 600) / 2, 1);

  // The window manager is told that the window cannot be smaller than 800 x 600.
  const std::string hints = desktop.X({"xprop", "-id", window, "WM_NORMAL_HINTS"});
  std::smatch min;
  // xprop prints the hint as "minimum size: W by H"; the two groups capture W and H.
  ASSERT_TRUE(std::regex_search(hints, min, std::regex("minimum size: ([0-9]+) by ([0-9]+)"))) << hints;
  const Rect client = desktop.Geometry(window);
  // The hint is a client size, so the frame's thickness is added back: a minimum of 780 by 570
  // with a frame 20 wider and 30 taller than the client gives 800 x 600.
  EXPECT_EQ(std::stoi(min[1]) + (outer.w - client.w), 800);
  EXPECT_EQ(std::stoi(min[2]) + (outer.h - client.h), 600);

  // The tray icon can appear after the window, hence the separate wait; the tree of windows is
  // printed on failure.
  ASSERT_TRUE(WaitFor([&] { return desktop.TrayIcon().has_value(); }, 10s)) << desktop.Tree();
  const Rect tray = *desktop.TrayIcon();
  EXPECT_GT(tray.w, 0);
  desktop.Screenshot(ScreenshotDir() / "main_window.png", Around(outer, 4));
  desktop.Screenshot(ScreenshotDir() / "tray.png", Rect{1100, 1120, 500, 80});
  desktop.Screenshot(ScreenshotDir() / "desktop.png");

  // The File menu, with its icons.
  desktop.Key(window, "alt+f");
  std::this_thread::sleep_for(500ms);
  desktop.Screenshot(ScreenshotDir() / "file_menu.png", Rect{outer.x, outer.y, 420, 300});
  // Closes the File menu so the next key reaches the window.
  desktop.KeyAnywhere("Escape");

  // Help > About, from the keyboard.
  desktop.Key(window, "alt+h");
  desktop.KeyAnywhere("a");
  const std::string about = desktop.WaitWindow("关于", 10s);
  ASSERT_FALSE(about.empty()) << app.Output();
  std::this_thread::sleep_for(500ms);
  const Rect box = Outer(desktop, about);
  desktop.Screenshot(ScreenshotDir() / "about_box.png", Around(box, 4));
  // Centred on the main window.
  EXPECT_NEAR(box.x + box.w / 2, outer.x + outer.w / 2, 3);
  EXPECT_NEAR(box.y + box.h / 2, outer.y + outer.h / 2, 3);
  // "关闭" sits at the bottom, in the middle.
  const Rect inner = desktop.Geometry(about);
  // Clicks 27 pixels above the bottom edge of the box's client area, horizontally centred, where
  // its close button is laid out.
  desktop.Click(inner.x + inner.w / 2, inner.y + inner.h - 15 - 12);
  // The box counts as closed once no window with its title is left.
  EXPECT_TRUE(WaitFor([&] { return desktop.Windows("关于").empty(); }, 5s))
      << "关闭 did not close the box\n" << app.Output();

  // File > Exit ends the program.
  desktop.Key(window, "alt+f");
  desktop.KeyAnywhere("x");
  // WaitExit yields the exit status, or an empty optional if the program still runs after 10
  // seconds; File > Exit must end with status 0.
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
  // The log must not contain this line at all.
  EXPECT_EQ(app.LogText().find("wxWidgets app started"), std::string::npos);
}

TEST(RealProgram, StartHiddenShowsOnlyTheTrayIconUntilRestoredAndExitsFromTheTray) {
  RealDesktop desktop;
  auto config = TwoServers();
  // Both start options are on, so the window should never appear by itself and an autostart entry
  // should be written.
  config.mutable_gui_config()->set_start_minimized(true);
  config.mutable_gui_config()->set_auto_start(true);
  RealApp app(desktop, config);
  app.Start();
  // With no window to wait for, the tray icon shows that the program has started; 15 seconds
  // allows for a slower start.
  ASSERT_TRUE(WaitFor([&] { return desktop.TrayIcon().has_value(); }, 15s)) << app.Output();
  // A window shown late would be caught by the check that follows.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(desktop.Windows(kTitle).empty()) << "the window is shown";

  TrayMenu(desktop, 1, ScreenshotDir() / "tray_menu.png");
  std::string window = desktop.WaitWindow(kTitle, 10s);
  ASSERT_FALSE(window.empty()) << "恢复窗口 did not show the window\n" << app.Output();
  // Both start options are on: their File items carry the tick, and the
  // session's autostart folder holds the entry.
  const std::string entry = ReadFile(desktop.home() / ".config" / "autostart" / "Quillmere.desktop");
  // The Exec line holds the copied program's path in double quotes and ends the line.
  EXPECT_NE(entry.find("Exec=\"" + app.exe().string() + "\"\n"), std::string::npos) << entry;
  desktop.Key(window, "alt+f");
  std::this_thread::sleep_for(500ms);
  const Rect shown = Outer(desktop, window);
  desktop.Screenshot(ScreenshotDir() / "file_menu_ticks.png", Rect{shown.x, shown.y, 420, 300});
  desktop.KeyAnywhere("Escape");

  // The close box only hides the window.
  std::this_thread::sleep_for(500ms);
  const Rect outer = Outer(desktop, window);
  // The close box sits at the right end of this window manager's title bar, 14 pixels in from the
  // frame's right edge.
  desktop.Click(outer.x + outer.w - 14, outer.y + 12);
  ASSERT_TRUE(WaitFor([&] { return desktop.Windows(kTitle).empty(); }, 10s))
      << "the close box did not hide it\n" << app.Output();
  // Hidden, not ended: the process must still run.
  EXPECT_TRUE(app.process().Running()) << app.Output();

  // A double click on the icon shows it again.
  const Rect icon = *desktop.TrayIcon();
  // Button 1, two clicks, at the centre of the icon.
  desktop.Click(icon.x + icon.w / 2, icon.y + icon.h / 2, 1, 2);
  EXPECT_FALSE(desktop.WaitWindow(kTitle, 10s).empty()) << "the double click did not show the window\n" << app.Output();

  // The second item of the tray menu ends the program.
  TrayMenu(desktop, 2);
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
}

TEST(RealProgram, SecondCopyShowsTheWarningAndEndsWhileTheFirstRuns) {
  RealDesktop desktop;
  RealApp first(desktop);
  first.Start();
  const std::string window = desktop.WaitWindow(kTitle);
  ASSERT_FALSE(window.empty()) << first.Output();

  // The second copy runs from a folder of its own, so detecting the first instance does not depend
  // on sharing a folder.
  RealApp second(desktop);
  second.Start();
  const std::string box = desktop.WaitWindow("警告");
  ASSERT_FALSE(box.empty()) << second.Output();
  std::this_thread::sleep_for(500ms);
  desktop.Screenshot(ScreenshotDir() / "second_instance.png", Around(Outer(desktop, box), 4));
  // Return dismisses the warning, after which the second copy has to end.
  desktop.Key(box, "Return");
  // Any exit status is accepted here; only ending matters.
  EXPECT_TRUE(second.process().WaitExit(10s).has_value()) << "the second copy did not end\n" << second.Output();
  // No logs folder beside the second copy: it ends before logging is set up.
  EXPECT_FALSE(std::filesystem::exists(second.dir() / "logs")) << "the second copy set up logging";

  EXPECT_TRUE(first.process().Running()) << first.Output();
  // Exactly one main window is left, and it is the first copy's.
  EXPECT_EQ(desktop.Windows(kTitle), std::vector<std::string>{window});
}

TEST(RealProgram, LogFileIsMadeThenAppendedWithColouredConsoleLines) {
  RealDesktop desktop;
  RealApp app(desktop);
  app.Start();
  ASSERT_FALSE(desktop.WaitWindow(kTitle).empty()) << app.Output();
  // The file may be written after the window appears, so the test polls for it.
  ASSERT_TRUE(WaitFor([&] { return !app.LogText().empty(); }, 5s)) << app.Output();
  const std::string first = app.LogText();
  // Matches a line at the file's start or after a newline: a bracketed date and time, then
  // "[info]", then the message with an optional CR before the LF.
  EXPECT_TRUE(std::regex_search(first, std::regex("(^|\n)\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[info\\] "
                                                  "Loading program config\\.\r?\n")))
      << first;
  EXPECT_EQ(first.find("wxWidgets app started"), std::string::npos);
  // ESC followed by "[" begins an ANSI escape sequence; the file must hold none.
  EXPECT_EQ(first.find("\x1b["), std::string::npos) << "colour codes in the file";
  // Standard output is no terminal here, yet the levels are coloured.
  EXPECT_NE(app.Output().find("[\x1b[32minfo\x1b[m] Loading program config."), std::string::npos) << app.Output();

  TrayMenu(desktop, 2);
  ASSERT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();

  // Same folder and same day, so the second start writes to the same file.
  app.Start();
  ASSERT_FALSE(desktop.WaitWindow(kTitle).empty()) << app.Output();
  // Waits until the second run has added to the file.
  ASSERT_TRUE(WaitFor([&] { return app.LogText().size() > first.size(); }, 5s)) << app.Output();
  const std::string second = app.LogText();
  // The first run's text must be an unchanged prefix of the file.
  EXPECT_EQ(second.compare(0, first.size(), first), 0) << "the second start did not append";
  EXPECT_EQ(second.find("wxWidgets app started"), std::string::npos);
  std::size_t files = 0;
  // Exactly one entry in the logs folder: the second start added no other file.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(app.dir() / "logs")) ++files;
  EXPECT_EQ(files, 1u);
  TrayMenu(desktop, 2);
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
}

TEST(RealProgram, LogsAsAPlainFileEndsStartUpWithTheLoggerError) {
  RealDesktop desktop;
  RealApp app(desktop);
  // A plain file named "logs" keeps the program from creating its logs folder.
  WriteFile(app.dir() / "logs", "not a folder");
  app.Start();
  const auto status = app.process().WaitExit(15s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << app.Output();
  // The logger's failure must end start-up with a non-zero status.
  EXPECT_NE(*status, 0) << app.Output();
  // The error names the full path of the day's log file.
  EXPECT_NE(app.Output().find("Failed opening file " + (app.dir() / "logs" / ("velmora_" + Today())).string() +
                              " for writing"),
            std::string::npos)
      << app.Output();
  // The program ends without ever showing its window.
  EXPECT_TRUE(desktop.Windows(kTitle).empty());
}

TEST(RealProgram, PortHeldShowsTheErrorBoxAndLogsTheFailingStep) {
  // Hold 0.0.0.0:7890 the way another program would.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7890);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(holder, 4) == 0;
  // A bind that fails with EADDRINUSE means something already holds the port, which blocks the
  // program just as well.
  ASSERT_TRUE(held || errno == EADDRINUSE);

  RealDesktop desktop;
  RealApp app(desktop);
  app.Start();
  const std::string box = desktop.WaitWindow("错误");
  ASSERT_FALSE(box.empty()) << app.Output();
  std::this_thread::sleep_for(500ms);
  desktop.Screenshot(ScreenshotDir() / "port_in_use.png", Around(Outer(desktop, box), 4));
  // The line is in the file while the program runs.
  const std::string log = app.LogText();
  EXPECT_NE(log.find("[error] Local proxy cannot listen on 0.0.0.0:7890: bind failed: Address already in use"),
            std::string::npos)
      << log;
  // Return dismisses the error box.
  desktop.Key(box, "Return");
  EXPECT_TRUE(WaitFor([&] { return desktop.Windows("错误").empty(); }, 5s)) << app.Output();

  // The window stays usable.
  const std::string window = desktop.WaitWindow(kTitle);
  ASSERT_FALSE(window.empty()) << app.Output();
  EXPECT_TRUE(app.process().Running()) << app.Output();
  desktop.Key(window, "alt+h");
  desktop.KeyAnywhere("a");
  const std::string about = desktop.WaitWindow("关于", 10s);
  EXPECT_FALSE(about.empty()) << app.Output();
  // Geometry needs a real window id, so the click is skipped when the about box never appeared.
  if (!about.empty()) {
    const Rect inner = desktop.Geometry(about);
    desktop.Click(inner.x + inner.w / 2, inner.y + inner.h - 15 - 12);
  }
  // Second tray item, so the program exits.
  TrayMenu(desktop, 2);
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
  ::close(holder);
}

TEST(RealProgram, RecordedRunningServerCarriesTheFirstConnections) {
  // Serves the files written into its folder over HTTP on its own port.
  testsupport::HttpTarget target;
  WriteFile(target.dir() / "hello.txt", "hello through the tunnel\n");
  // Held in an optional so the server can be destroyed in the middle of the test.
  std::optional<testsupport::SsServer> ss;
  ss.emplace("aes-256-gcm", "tunnel-secret");

  AppConfig::ProgramConfig config;
  auto* entry = config.mutable_proxy_config()->add_proxies();
  entry->set_name("local ss");
  entry->set_type("shadowsocks");
  entry->set_server("127.0.0.1");
  entry->set_port(ss->port());
  entry->mutable_shadowsocks()->set_cipher("aes-256-gcm");
  entry->mutable_shadowsocks()->set_password("tunnel-secret");
  config.mutable_gui_config()->set_running(true);
  // Marked as running with index 0, so the program starts the local proxy through this entry as
  // soon as it starts.
  config.mutable_gui_config()->set_running_index(0);

  RealDesktop desktop;
  RealApp app(desktop, config);
  app.Start();
  ASSERT_FALSE(desktop.WaitWindow(kTitle).empty()) << app.Output();
  // The program's local proxy listens on 7890 once it has started the recorded server.
  ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", 7890, 10s)) << app.Output();
  desktop.Screenshot(ScreenshotDir() / "running_server.png", Around(Outer(desktop, desktop.Windows(kTitle).front()), 4));

  TempDir out;
  const std::string url = "http://localhost:" + std::to_string(target.port()) + "/hello.txt";
  // The request goes through the SOCKS proxy on 7890 and is saved to out/a; it times out after 10
  // seconds.
  auto through = testsupport::CurlGetThroughSocks(7890, url, out / "a", 10s);
  ASSERT_TRUE(through.ok()) << through.err << "\n" << ss->Log() << app.Output();
  EXPECT_EQ(ReadFile(out / "a"), "hello through the tunnel\n") << ss->Log() << app.Output();

  // With the server gone the same request fails: it went through it.
  ss.reset();
  auto without = testsupport::CurlGetThroughSocks(7890, url, out / "b", 10s);
  // Failing now proves the earlier request went through the server rather than directly.
  EXPECT_FALSE(without.ok()) << without.out << app.Output();
  // No connectivity test ran, so no result box came up.
  EXPECT_EQ(desktop.Windows(kTitle).size(), 1u);
  // Lists the visible windows of class "quillmere", one id per line.
  std::istringstream ids(desktop.X({"xdotool", "search", "--onlyvisible", "--class", "quillmere"}));
  for (std::string id; std::getline(ids, id);) {
    // Skips the empty string that a blank line leaves.
    if (id.empty()) continue;
    // None of them may carry a dialog window type.
    EXPECT_EQ(desktop.X({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("DIALOG"), std::string::npos);
  }

  TrayMenu(desktop, 2);
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
}

TEST(RealProgram, WithoutANotificationAreaStartHiddenStartsMinimisedAndTheWindowManagerRestoresIt) {
  // Openbox gives this desktop no notification area.
  RealDesktop desktop(testsupport::WindowManager::Openbox);
  auto config = TwoServers();
  config.mutable_gui_config()->set_start_minimized(true);
  RealApp app(desktop, config);
  app.Start();
  // A minimised window is unmapped, so unmapped windows must be accepted too.
  const std::string window = desktop.WaitWindow(kTitle, 15s, /*mapped_only=*/false);
  ASSERT_FALSE(window.empty()) << app.Output();
  // Minimised, not withdrawn: the window manager holds it and can give it back.
  ASSERT_TRUE(Minimised(desktop, window)) << "WM_STATE \"" << desktop.WmState(window) << "\"\n" << app.Output();
  // The window manager marks the window hidden in its EWMH state as well.
  EXPECT_NE(desktop.X({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  // Unmapped while minimised, as the window manager keeps it.
  EXPECT_EQ(desktop.MapState(window), "IsUnMapped");

  // Openbox's window list (a middle click on the desktop) names it, minimised,
  // in brackets; choosing it brings the window back.
  desktop.Click(800, 600, 2);
  std::this_thread::sleep_for(500ms);
  desktop.Screenshot(ScreenshotDir() / "no_tray_window_list.png", Rect{780, 580, 400, 120});
  desktop.KeyAnywhere("Down");
  desktop.KeyAnywhere("Return");
  ASSERT_TRUE(OnScreen(desktop, window)) << app.Output();
  std::this_thread::sleep_for(500ms);
  const Rect outer = Outer(desktop, window);
  EXPECT_EQ(outer.w, 800);
  EXPECT_EQ(outer.h, 600);
  desktop.Screenshot(ScreenshotDir() / "no_tray_restored.png", Around(outer, 4));
  // The notification-area notice is written once for the hidden start.
  EXPECT_EQ(Occurrences(app.LogText(), kNoTrayLine), 1u) << app.LogText();

  desktop.Key(window, "alt+f");
  desktop.KeyAnywhere("x");
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
}

TEST(RealProgram, WithoutANotificationAreaTheCloseBoxMinimisesAndTheProgramRunsOn) {
  RealDesktop desktop(testsupport::WindowManager::Openbox);
  RealApp app(desktop);
  app.Start();
  const std::string window = desktop.WaitWindow(kTitle);
  ASSERT_FALSE(window.empty()) << app.Output();
  // The proxy must be up before the window is closed, so the checks after the close show that it
  // stays.
  ASSERT_TRUE(testsupport::WaitForPort("127.0.0.1", 7890, 10s)) << app.Output();
  std::this_thread::sleep_for(500ms);
  // Taken once; both rounds click at this position, so for the second round the restored window
  // has to come back where it was.
  const Rect before = Outer(desktop, window);
  // The line must not appear before anything has been hidden.
  EXPECT_EQ(app.LogText().find(kNoTrayLine), std::string::npos) << "said before anything was hidden";

  // Twice, and the log says it once.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("close " + std::to_string(round));
    // The close box at the right end of openbox's title bar.
    desktop.Click(before.x + before.w - 11, before.y + 10);
    // The close box minimises instead of ending the program.
    ASSERT_TRUE(Minimised(desktop, window)) << "WM_STATE \"" << desktop.WmState(window) << "\"\n" << app.Output();
    EXPECT_TRUE(app.process().Running()) << app.Output();
    // The local proxy is still listening while the window is minimised.
    EXPECT_TRUE(testsupport::WaitForPort("127.0.0.1", 7890, 2s)) << "the local proxy went\n" << app.Output();
    if (round == 1) desktop.Screenshot(ScreenshotDir() / "no_tray_closed.png");

    // Activated as a task bar or pager does it.
    desktop.X({"xdotool", "windowactivate", "--sync", window});
    ASSERT_TRUE(OnScreen(desktop, window)) << app.Output();
    std::this_thread::sleep_for(500ms);
    const Rect after = Outer(desktop, window);
    // The restore brings the window back at its former size.
    EXPECT_EQ(after.w, before.w);
    EXPECT_EQ(after.h, before.h);
  }
  desktop.Screenshot(ScreenshotDir() / "no_tray_closed_restored.png", Around(Outer(desktop, window), 4));
  // Two closes, still one line.
  EXPECT_EQ(Occurrences(app.LogText(), kNoTrayLine), 1u) << app.LogText();

  desktop.Key(window, "alt+f");
  desktop.KeyAnywhere("x");
  EXPECT_EQ(app.process().WaitExit(10s), std::optional<int>(0)) << app.Output();
}

}  // namespace

// End to end as a user: a server is added through the editor, started from
// the list with the real connectivity tester, and then carries the traffic
// of the local SOCKS5 endpoint until it is stopped again.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "tests/gui/panel_test_fixture.h"
#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/ss_server.h"
#include "tests/support/trojan_server.h"

namespace {

using testsupport::ClickButton;
using testsupport::DialogDriver;
using testsupport::PanelWindow;
using testsupport::PumpUntil;
using testsupport::W;

// Runs the shared panel test set-up once, during static initialisation and before any test in this
// file runs; the bool only lets the call sit in a namespace-scope initialiser.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Upper bound on each curl fetch, so a broken route fails the test instead of hanging it.
constexpr auto kCurlTime = std::chrono::seconds(10);

// A real pointer: a left click at a screen point.
void ClickAt(wxPoint where) {
  // The pauses let the event loop deliver the move before the click, and then run the click's
  // handlers before the caller inspects any state.
  wxUIActionSimulator sim;
  sim.MouseMove(where);
  testsupport::PumpFor(std::chrono::milliseconds(50));
  sim.MouseClick();
  testsupport::PumpFor(std::chrono::milliseconds(100));
}

// Takes the tool's rectangle in toolbar client coordinates, finds its centre and maps it to the
// screen. For example, a 24x24 rect at (100,0) gives the client point (112,12) before
// ClientToScreen.
wxPoint ToolCentre(PanelWindow& w, int id) {
  const wxRect rect = w.frame->m_toolBar->GetToolRect(id);
  return w.frame->m_toolBar->ClientToScreen(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
}

// Selects a row and presses the start/stop tool, both with the pointer.
void ClickRowThenToggle(PanelWindow& w, int row) {
  ClickAt(testsupport::RowScreenPoint(w.list, row));
  // ASSERT_* in this void helper returns only from the helper, so a missed selection or a disabled
  // tool stops the toggle click, but the calling test goes on.
  ASSERT_EQ(w.panel->m_selectedRow, row);
  ASSERT_TRUE(w.frame->m_toolBar->GetToolEnabled(ID_TOGGLE_PROXY));
  ClickAt(ToolCentre(w, ID_TOGGLE_PROXY));
}

// Outcome of one fetch: body is filled only when ok, and err carries curl's error text.
struct Fetch {
  bool ok;
  std::string body;
  std::string err;
};

Fetch FetchThrough(const testsupport::InProcessListener& listener, const testsupport::HttpTarget& target,
                   const std::filesystem::path& out) {
  // Removes the previous output first, so a file left by an earlier fetch can never be read as
  // this fetch's body.
  std::filesystem::remove(out);
  // Fetches page.txt from the HTTP target through the listener's SOCKS port within kCurlTime. The
  // file is read only when curl reports success.
  const auto r = testsupport::CurlGetThroughSocks(listener.port(), target.Url("page.txt", "localhost"), out, kCurlTime);
  return {r.ok(), r.ok() ? testsupport::ReadFile(out) : std::string(), r.err};
}

// Waits for the connectivity result of a start: the success box, then the
// row's latency and status. `peer_log` reads the server's log when an
// assertion fails, so it holds what the probe did.
void ExpectSuccessfulTest(PanelWindow& w, DialogDriver& dialogs, int row, const std::function<std::string()>& peer_log,
                          const testsupport::LogCapture& log) {
  // The probe result arrives asynchronously as a message box, so this waits up to 15 seconds for
  // the first one. Each failure message adds the peer server's log and the captured log.
  ASSERT_TRUE(PumpUntil([&] { return !dialogs.boxes().empty(); }, std::chrono::seconds(15)))
      << "no test result\n" << peer_log() << log.Dump();
  // Exactly one box is expected; a second box would mean another result or an error dialog was
  // shown.
  ASSERT_EQ(dialogs.boxes().size(), 1u) << peer_log() << log.Dump();
  EXPECT_EQ(dialogs.boxes()[0].caption, "服务器连接成功") << peer_log() << log.Dump();
  EXPECT_EQ(dialogs.boxes()[0].message, "服务器连接成功") << peer_log() << log.Dump();
  EXPECT_TRUE(dialogs.boxes()[0].style & wxICON_INFORMATION);
  EXPECT_EQ(w.Cell(row, 4), "连接成功，运行中") << peer_log() << log.Dump();
  // The latency cell must be digits followed by " ms", for example "153 ms"; the cell text is
  // printed on a mismatch.
  EXPECT_TRUE(std::regex_match(w.Cell(row, 3), std::regex("[0-9]+ ms"))) << w.Cell(row, 3);
}

// The build directory (QUILL_BIN_DIR is its bin/), else next to this test.
std::filesystem::path BuildDir() {
  // A non-empty QUILL_BIN_DIR wins, and its parent is taken as the build directory. Otherwise the
  // executable path comes from /proc/self/exe (Linux) and two levels are dropped:
  // /b/tests/gui_test gives /b.
  if (const char* bin = getenv("QUILL_BIN_DIR"); bin && *bin) return std::filesystem::path(bin).parent_path();
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

TEST(PanelEndToEnd, ShadowsocksServerAddedStartedUsedAndStopped) {
  testsupport::HttpTarget target;
  testsupport::WriteFile(target.dir() / "page.txt", "served to the list's user");
  // Kept in an optional so the server can be destroyed mid-test with reset(), which proves the
  // traffic depended on it.
  std::optional<testsupport::SsServer> ss;
  ss.emplace("aes-256-gcm", "e2e-ss-password");
  // Set before the window exists, so the start's connectivity test aims at the local HTTP target.
  SetProbeTarget({"localhost", target.port()});

  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w;
  // The listener reads the panel's routing store. Each connection therefore follows whatever mode
  // the panel has set at the moment it is made.
  testsupport::InProcessListener listener(&w.store());

  // Direct at first.
  auto fetched = FetchThrough(listener, target, w.dir() / "out.txt");
  // Before any server is added, routing is direct, and exactly one connection is logged with the
  // direct type.
  ASSERT_TRUE(fetched.ok) << fetched.err;
  EXPECT_EQ(log.CountContaining("proxy type: direct"), 1) << log.Dump();

  // Runs when the editor dialog opens. It fills the Shadowsocks fields from the live ss server and
  // presses OK; a cipher or password that differs from the server's would make the later fetch
  // fail.
  dialogs.editor = [&](ProxyConfigDialog* d) {
    testsupport::Choose(d->m_typeChoice, "shadowsocks");
    d->m_nameText->SetValue(W("本地 SS"));
    d->m_serverText->SetValue("127.0.0.1");
    d->m_portText->SetValue(std::to_string(ss->port()));
    testsupport::Choose(d->m_cipherChoice, "aes-256-gcm");
    d->m_ssPasswordText->SetValue(ss->password());
    ClickButton(d->m_okButton);
  };
  ClickAt(ToolCentre(w, ID_ADD_PROXY));
  // One editor shown and one new row prove that the add tool opened the dialog and that OK
  // committed the entry.
  ASSERT_EQ(dialogs.editors_shown(), 1);
  ASSERT_EQ(w.Rows(), 1);
  EXPECT_EQ(w.Cell(0, 0), "本地 SS");

  ClickRowThenToggle(w, 0);
  // With the single row running, the toggle shows the stop label and icon 7. Edit and delete are
  // off for the running row, and move is off because there is only one row.
  EXPECT_EQ(w.Tools(), (testsupport::ToolState{true, "停止", 7, false, false}));
  ExpectSuccessfulTest(w, dialogs, 0, [&] { return ss->Log(); }, log);
  // A successful start switches routing to global and points the store at the started row's index.
  EXPECT_EQ(w.store().mode, RoutingMode::Global);
  EXPECT_EQ(w.store().selected_index, 0);

  // Through ss-server now, and only through it.
  log.Clear();
  fetched = FetchThrough(listener, target, w.dir() / "out.txt");
  ASSERT_TRUE(fetched.ok) << fetched.err << "\n" << ss->Log() << "\n" << log.Dump();
  EXPECT_EQ(fetched.body, "served to the list's user") << ss->Log();
  EXPECT_EQ(log.CountContaining("proxy type: shadowsocks"), 1) << log.Dump();
  EXPECT_EQ(log.CountContaining("proxy name: 本地 SS"), 1) << log.Dump();
  // After the server is destroyed the next fetch must fail. This shows the connection really went
  // through ss-server and did not fall back to direct.
  ss.reset();
  EXPECT_FALSE(FetchThrough(listener, target, w.dir() / "out.txt").ok) << "the route did not need ss-server";

  // Stop: direct again.
  ClickAt(ToolCentre(w, ID_TOGGLE_PROXY));
  // Stopping clears the running row, returns routing to direct and empties the status cell.
  EXPECT_EQ(w.panel->m_runningRow, -1);
  EXPECT_EQ(w.store().mode, RoutingMode::Direct);
  EXPECT_EQ(w.Cell(0, 4), "");
  log.Clear();
  fetched = FetchThrough(listener, target, w.dir() / "out.txt");
  ASSERT_TRUE(fetched.ok) << fetched.err;
  EXPECT_EQ(log.CountContaining("proxy type: direct"), 1) << log.Dump();

  const auto saved = w.Saved();
  ASSERT_EQ(saved.proxy_config().proxies_size(), 1);
  EXPECT_EQ(saved.proxy_config().proxies(0).shadowsocks().cipher(), "aes-256-gcm");
  // After a stop the saved record keeps running() true with running_index -1, and a later launch
  // with that record starts no row.
  EXPECT_EQ(saved.gui_config().running_index(), -1);
  EXPECT_TRUE(saved.gui_config().running());
}

TEST(PanelEndToEnd, TrojanServerAddedStartedUsedAndStoppedWithScreenshot) {
  // The trojan server presents the certificate from pki.localhost(), which is why the editor sets
  // the server and SNI to localhost. The value returned by TrustOnlyCa is held for the whole test.
  testsupport::TestPki pki;
  auto trust = pki.TrustOnlyCa();
  testsupport::HttpTarget target;
  testsupport::WriteFile(target.dir() / "page.txt", "served over trojan");
  std::optional<testsupport::TrojanServer> trojan;
  trojan.emplace(target.port(), std::vector<std::string>{"e2e-trojan-password"}, pki.localhost());
  SetProbeTarget({"localhost", target.port()});

  testsupport::LogCapture log;
  DialogDriver dialogs;
  // A second server in the list, so the picture shows one running among two.
  PanelWindow w(testsupport::ConfigWith({testsupport::SsEntry("香港 Shadowsocks", "10.0.0.2", 8388)}));
  testsupport::InProcessListener listener(&w.store());

  // Fills the trojan fields and presses OK. The password must equal the one the server was built
  // with, and the ALPN choice is http/1.1.
  dialogs.editor = [&](ProxyConfigDialog* d) {
    testsupport::Choose(d->m_typeChoice, "trojan");
    d->m_nameText->SetValue(W("东京 Trojan"));
    d->m_serverText->SetValue("localhost");
    d->m_portText->SetValue(std::to_string(trojan->port()));
    d->m_trojanPasswordText->SetValue("e2e-trojan-password");
    d->m_sniText->SetValue("localhost");
    testsupport::Choose(d->m_alpnChoice, "http/1.1");
    ClickButton(d->m_okButton);
  };
  ClickAt(ToolCentre(w, ID_ADD_PROXY));
  ASSERT_EQ(w.Rows(), 2);
  EXPECT_EQ(w.Cell(1, 0), "东京 Trojan");
  // The new entry is appended after the preloaded one, so it becomes row 1; the address column
  // joins host and port.
  EXPECT_EQ(w.Cell(1, 2), "localhost:" + std::to_string(trojan->port()));

  ClickRowThenToggle(w, 1);
  ExpectSuccessfulTest(w, dialogs, 1, [&] { return trojan->Log(); }, log);

  log.Clear();
  auto fetched = FetchThrough(listener, target, w.dir() / "out.txt");
  ASSERT_TRUE(fetched.ok) << fetched.err << "\n" << trojan->Log() << "\n" << log.Dump();
  EXPECT_EQ(fetched.body, "served over trojan") << trojan->Log();
  EXPECT_EQ(log.CountContaining("proxy type: trojan"), 1) << log.Dump();

  // The list with two servers, one running, for people to look at.
  testsupport::PumpFor(std::chrono::milliseconds(300));
  const auto shots = BuildDir() / "screenshots";
  std::filesystem::create_directories(shots);
  const wxRect r = w.frame->GetScreenRect();
  std::string out;
  // ImageMagick's import grabs the root window cropped to the frame's screen rectangle, written as
  // WxH+X+Y, for example 800x600+10+20. The 20 second limit bounds a hung capture.
  const auto status = testsupport::RunCommand(
      {"import", "-window", "root", "-crop",
       std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y),
       (shots / "server_list.png").string()},
      std::chrono::seconds(20), &out);
  EXPECT_TRUE(status && *status == 0) << out;
  // A file over 1000 bytes rules out an empty or failed capture.
  EXPECT_GT(std::filesystem::file_size(shots / "server_list.png"), 1000u);

  trojan.reset();
  EXPECT_FALSE(FetchThrough(listener, target, w.dir() / "out.txt").ok) << "the route did not need the trojan server";

  // Row 1 is still selected and running, so this toggle stops it and routing returns to direct.
  ClickAt(ToolCentre(w, ID_TOGGLE_PROXY));
  EXPECT_EQ(w.store().mode, RoutingMode::Direct);
  log.Clear();
  fetched = FetchThrough(listener, target, w.dir() / "out.txt");
  ASSERT_TRUE(fetched.ok) << fetched.err;
  EXPECT_EQ(log.CountContaining("proxy type: direct"), 1) << log.Dump();
}

}  // namespace

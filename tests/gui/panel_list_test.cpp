// The server list's rows, columns and context menu, its delete and move
// commands, and what it does with connectivity results.

#include <map>
#include <string>
#include <vector>

#include <wx/timer.h>

#include "conntest/network_test_event.h"
#include "gui_wx/column_widths.h"
#include "tests/gui/panel_test_fixture.h"
#include "tests/support/curl.h"
#include "tests/support/http_target.h"
#include "tests/support/log_capture.h"
#include "tests/support/ss_server.h"

namespace {

using testsupport::DialogDriver;
using testsupport::PanelWindow;
using testsupport::PumpUntil;
using testsupport::SsEntry;

// Same one-time static set-up as the other panel test files.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Each save logs this text once, so the difference between two counts is the number of saves an
// action caused.
int SaveCount(const testsupport::LogCapture& log) { return log.CountContaining("Successfully saved to file"); }

// ---------------------------------------------------------------- columns

TEST(PanelColumns, RowsShowNameTypeAndAddressDecodedFromUtf8) {
  PanelWindow w(testsupport::ConfigWith(
      {SsEntry("香港 01", "10.0.0.2", 8388), testsupport::TrojanEntry("东京", "localhost", 443)}));
  const char* headings[] = {"名称", "类型", "地址", "延迟(ms)", "连接状态"};
  // Five columns in order: name, type, address, latency and status. Rows start with empty latency
  // and status cells.
  ASSERT_EQ(w.list->GetColumnCount(), 5);
  for (int c = 0; c < 5; ++c) {
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    w.list->GetColumn(c, column);
    EXPECT_EQ(testsupport::U8(column.GetText()), headings[c]);
  }
  ASSERT_EQ(w.Rows(), 2);
  // Config strings are UTF-8 and Cell converts the list text back, so equal strings show that the
  // CJK names survive the round trip through the list control.
  EXPECT_EQ(w.Cell(0, 0), "香港 01");
  EXPECT_EQ(w.Cell(0, 1), "shadowsocks");
  EXPECT_EQ(w.Cell(0, 2), "10.0.0.2:8388");
  EXPECT_EQ(w.Cell(0, 3), "");
  EXPECT_EQ(w.Cell(0, 4), "");
  EXPECT_EQ(w.Cell(1, 0), "东京");
  EXPECT_EQ(w.Cell(1, 1), "trojan");
  EXPECT_EQ(w.Cell(1, 2), "localhost:443");
  EXPECT_EQ(testsupport::U8(w.panel->m_headerText->GetLabel()), "Proxy Servers\xF0\x9F\x9A\x80: ");
}

// One table row: the client width, the scroll bar width, and the five column widths expected back.
struct WidthCase {
  int client_width;
  int scrollbar;
  std::array<int, 5> widths;
};

TEST(PanelColumns, WidthsTakeFixedSharesAndTheLastColumnTheRest) {
  // Each row pairs a client width and a scroll bar width with the exact widths ComputeColumnWidths
  // must return. The last case checks that a client narrower than the scroll bar yields zero and
  // negative widths, not clamped ones.
  const WidthCase cases[] = {
      {800, 17, {193, 115, 270, 77, 116}},  // w = 773
      {1000, 15, {243, 146, 341, 97, 147}},  // w = 975: truncation loss lands in the last column
      {110, 0, {25, 15, 35, 10, 15}},        // w = 100
      {20, 17, {-1, -1, -2, 0, -2}},          // w = -7: no lower bound, truncation toward zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeColumnWidths(c.client_width, c.scrollbar), c.widths)
        << "client " << c.client_width << ", scroll bar " << c.scrollbar;
  }
}

TEST(PanelColumns, ResizeAppliesTheWidthsAndHeaderDragIsRefused) {
  PanelWindow w;
  w.frame->SetSize(wxSize(1100, 700));
  // Waits until the resize reaches the panel, then pumps a little longer so the size handler that
  // sets the column widths has run before they are read.
  PumpUntil([&] { return w.panel->GetClientSize().GetWidth() > 900; });
  testsupport::PumpFor(std::chrono::milliseconds(50));
  // The expected widths come from the same function, fed the panel's real width and the system
  // scroll bar metric. The test therefore checks that the handler applies the widths, not the
  // arithmetic.
  const auto expected =
      ComputeColumnWidths(w.panel->GetClientSize().GetWidth(), wxSystemSettings::GetMetric(wxSYS_VSCROLL_X));
  for (int c = 0; c < 5; ++c) EXPECT_EQ(w.list->GetColumnWidth(c), expected[static_cast<std::size_t>(c)]) << c;

  // A hand-made begin-drag event for column 1 goes straight to the list. The panel's handler must
  // veto it, which IsAllowed then reports as false.
  wxListEvent drag(wxEVT_LIST_COL_BEGIN_DRAG, w.list->GetId());
  drag.SetEventObject(w.list);
  drag.m_col = 1;
  w.list->HandleWindowEvent(drag);
  EXPECT_FALSE(drag.IsAllowed());
}

// ----------------------------------------------------------- context menu

// Right-clicks at a screen point with the real pointer and records the
// context menu's items as it opens; the menu is then closed with Escape.
std::map<int, bool> RightClick(PanelWindow& w, wxPoint where, bool* shown) {
  // Maps each checked menu id to its enabled state, read while the menu was open; ids are absent
  // if the menu never opened.
  std::map<int, bool> items;
  bool opened = false;
  bool closed = false;
  // The states are read in the open event, while the popup shows the states the panel gave it for
  // this click.
  auto on_open = [&](wxMenuEvent& event) {
    if (event.GetMenu() == w.panel->m_popupMenu) {
      opened = true;
      for (int id : {ID_ADD_PROXY, ID_EDIT_PROXY, ID_DELETE_PROXY, ID_START_PROXY, ID_STOP_PROXY, ID_MOVE_UP,
                     ID_MOVE_DOWN, ID_PROXY_DETAILS})
        items[id] = w.panel->m_popupMenu->IsEnabled(id);
    }
    // Skip lets the panel's own handlers for the same menu event still run.
    event.Skip();
  };
  auto on_close = [&](wxMenuEvent& event) {
    if (event.GetMenu() == w.panel->m_popupMenu) closed = true;
    event.Skip();
  };
  w.panel->Bind(wxEVT_MENU_OPEN, on_open);
  w.panel->Bind(wxEVT_MENU_CLOSE, on_close);
  // The popup can block in its own loop, so Escape is sent from a timer that keeps firing inside
  // it. It fires every 150 ms but only presses Escape while the menu is open and not yet closed.
  wxTimer escape;
  escape.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (opened && !closed) wxUIActionSimulator().Char(WXK_ESCAPE);
  });
  escape.Start(150);

  wxUIActionSimulator sim;
  sim.MouseMove(where);
  testsupport::PumpFor(std::chrono::milliseconds(50));
  sim.MouseDown(wxMOUSE_BTN_RIGHT);
  sim.MouseUp(wxMOUSE_BTN_RIGHT);
  // Returns once the menu has opened and closed, or after 5 seconds; shown then tells the caller
  // whether the menu appeared at all.
  PumpUntil([&] { return opened && closed; }, std::chrono::seconds(5));
  escape.Stop();
  // Unbinding before returning stops later calls from stacking handlers that capture this call's
  // locals after they are gone.
  w.panel->Unbind(wxEVT_MENU_OPEN, on_open);
  w.panel->Unbind(wxEVT_MENU_CLOSE, on_close);
  *shown = opened;
  return items;
}

TEST(PanelContextMenu, ItemsFollowTheClickedRow) {
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  w.Select(1);
  // Starting row 1 lets the cases below compare a running row with an idle one.
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));  // row 1 runs

  struct MenuCase {
    const char* where;
    int row;  // -1: empty space below the rows
    std::map<int, bool> items;
    int selected_after;
  };
  // Running row: stop and both moves on, with edit, delete and start off. Idle row: start, edit,
  // delete and moves on. Empty space: only add. Details is off in every case, and a right click on
  // a row also selects it.
  const MenuCase cases[] = {
      {"running row", 1,
       {{ID_ADD_PROXY, true}, {ID_EDIT_PROXY, false}, {ID_DELETE_PROXY, false}, {ID_START_PROXY, false},
        {ID_STOP_PROXY, true}, {ID_MOVE_UP, true}, {ID_MOVE_DOWN, true}, {ID_PROXY_DETAILS, false}},
       1},
      {"another row", 2,
       {{ID_ADD_PROXY, true}, {ID_EDIT_PROXY, true}, {ID_DELETE_PROXY, true}, {ID_START_PROXY, true},
        {ID_STOP_PROXY, false}, {ID_MOVE_UP, true}, {ID_MOVE_DOWN, true}, {ID_PROXY_DETAILS, false}},
       2},
      {"empty space", -1,
       {{ID_ADD_PROXY, true}, {ID_EDIT_PROXY, false}, {ID_DELETE_PROXY, false}, {ID_START_PROXY, false},
        {ID_STOP_PROXY, false}, {ID_MOVE_UP, false}, {ID_MOVE_DOWN, false}, {ID_PROXY_DETAILS, false}},
       2},  // the selection stays where it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    wxPoint where = c.row >= 0 ? testsupport::RowScreenPoint(w.list, c.row)
                               : w.list->ClientToScreen(wxPoint(40, w.list->GetClientSize().GetHeight() - 20));
    bool shown = false;
    const auto items = RightClick(w, where, &shown);
    EXPECT_TRUE(shown) << "no context menu";
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(w.panel->m_selectedRow, c.selected_after);
  }
  // Waits for the start's connectivity result box, so no result event is left queued when the
  // window is destroyed.
  EXPECT_TRUE(PumpUntil([&] { return dialogs.boxes().size() >= 1; }));
}

TEST(PanelContextMenu, EmptyListOffersOnlyAdd) {
  PanelWindow w;
  // An empty list gives the idle tools: toggle disabled with the start label and icon 6, and no
  // edit, delete or move.
  EXPECT_EQ(w.Tools(), (testsupport::ToolState{false, "启动", 6, false, false}));
  bool shown = false;
  const auto items = RightClick(w, w.list->ClientToScreen(wxPoint(40, 60)), &shown);
  EXPECT_TRUE(shown);
  // Every recorded item except add must be disabled.
  for (const auto& [id, enabled] : items) EXPECT_EQ(enabled, id == ID_ADD_PROXY) << "item " << id;
}

// ------------------------------------------------------------------ delete

TEST(PanelDelete, AboveTheRunningRowKeepsRoutingOnTheSameServer) {
  testsupport::HttpTarget target;
  testsupport::WriteFile(target.dir() / "hello.txt", "hello through the list");
  testsupport::SsServer ss("chacha20-ietf-poly1305", "delete-test-password");

  // The first two entries point at port 9 and are never contacted; only the third points at the
  // live ss server.
  auto config = testsupport::ConfigWith({SsEntry("first", "127.0.0.1", 9), SsEntry("second", "127.0.0.1", 9),
                                         SsEntry("live", "127.0.0.1", ss.port(), ss.cipher(), ss.password())});
  config.mutable_gui_config()->set_running(true);
  config.mutable_gui_config()->set_running_index(2);
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(config);  // restarts row 2 without a test
  testsupport::InProcessListener listener(&w.store());
  ASSERT_EQ(w.store().CurrentProxy().name(), "live");

  w.Select(0);
  const int saves = SaveCount(log);
  // DialogDriver answers the confirmation box, and the drop to two rows below shows that its
  // default answer lets the delete go through.
  ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY));

  ASSERT_EQ(dialogs.boxes().size(), 1u);
  EXPECT_EQ(dialogs.boxes()[0].message, "Are you sure to delete this proxy?");
  EXPECT_EQ(dialogs.boxes()[0].caption, "Delete Proxy");
  EXPECT_EQ(dialogs.boxes()[0].style & (wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION),
            wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);

  // Deleting row 0 shifts the running row from 2 to 1. The status text, the panel's running row,
  // the store's selected index and the recorded running_index all move down by one, and the
  // selection is cleared.
  ASSERT_EQ(w.Rows(), 2);
  EXPECT_EQ(w.Cell(1, 0), "live");
  EXPECT_EQ(w.Cell(1, 4), "Running");
  EXPECT_EQ(w.panel->m_runningRow, 1);
  EXPECT_EQ(w.panel->m_selectedRow, -1);
  EXPECT_EQ(w.store().selected_index, 1);
  EXPECT_EQ(w.store().program_config.gui_config().running_index(), 1);
  EXPECT_EQ(w.store().CurrentProxy().name(), "live");
  // Exactly one save results from the delete.
  EXPECT_EQ(SaveCount(log), saves + 1);
  const auto saved = w.Saved();
  ASSERT_EQ(saved.proxy_config().proxies_size(), 2);
  EXPECT_EQ(saved.proxy_config().proxies(0).name(), "second");
  EXPECT_EQ(saved.gui_config().running_index(), 1);
  EXPECT_TRUE(saved.gui_config().running());
  // The two numbers logged equal the deleted row (0) and the running row before the delete (2).
  EXPECT_TRUE(log.Has(spdlog::level::info, "Handle item deleted: 0 2"));
  EXPECT_TRUE(log.Has(spdlog::level::info, "Delete proxy: 0"));

  // A new connection goes through the same Shadowsocks server.
  log.Clear();
  // A fresh connection after the delete must still be routed to "live", which shows the shifted
  // index still points at the same entry.
  const auto got = testsupport::CurlGetThroughSocks(listener.port(), target.Url("hello.txt", "localhost"),
                                                    w.dir() / "got.txt", std::chrono::seconds(10));
  ASSERT_TRUE(got.ok()) << got.err << "\n" << log.Dump() << "\n" << ss.Log();
  EXPECT_EQ(testsupport::ReadFile(w.dir() / "got.txt"), "hello through the list") << ss.Log();
  EXPECT_EQ(log.CountContaining("proxy name: live"), 1) << log.Dump();
}

TEST(PanelDelete, TheLastRowClearsTheRunningRecord) {
  auto config = testsupport::Servers(1);
  config.mutable_gui_config()->set_running(true);
  config.mutable_gui_config()->set_running_index(-1);  // stopped earlier
  DialogDriver dialogs;
  PanelWindow w(config);
  w.Select(0);
  // Deleting the last row leaves the idle tools. The save then records running() false with index
  // -1, although the loaded config had running() true.
  ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY));
  EXPECT_EQ(w.Rows(), 0);
  EXPECT_EQ(w.Tools(), (testsupport::ToolState{false, "启动", 6, false, false}));
  const auto saved = w.Saved();
  EXPECT_EQ(saved.proxy_config().proxies_size(), 0);
  EXPECT_FALSE(saved.gui_config().running());
  EXPECT_EQ(saved.gui_config().running_index(), -1);
}

TEST(PanelDelete, AnsweredNoOrWithoutSelectionChangesNothing) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  // Every confirmation is answered No until the answer is changed below.
  dialogs.question_answer = wxID_NO;
  PanelWindow w(testsupport::ThreeServers());

  // Nothing selected: the panel asks nothing.
  w.ContextCommand(ID_DELETE_PROXY);
  EXPECT_TRUE(dialogs.boxes().empty());

  w.Select(1);
  ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY));
  EXPECT_EQ(dialogs.boxes().size(), 1u);
  EXPECT_EQ(w.Rows(), 3);
  EXPECT_EQ(w.store().program_config.proxy_config().proxies_size(), 3);
  // After No, the row marked for deletion stays 1 and so does the selection, but the list, the
  // entries and the file are all unchanged.
  EXPECT_EQ(w.panel->m_rowToDelete, 1);
  EXPECT_EQ(w.panel->m_selectedRow, 1);
  EXPECT_EQ(SaveCount(log), 0);
  EXPECT_FALSE(w.SavedSinceStart());

  // After a delete with rows left nothing is selected, so edit and delete
  // (still enabled) do nothing.
  dialogs.question_answer = wxID_YES;
  // The two boxes counted below are the earlier No and this Yes; the later delete and edit add
  // none, and no editor is shown.
  ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY));
  EXPECT_EQ(w.Rows(), 2);
  ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY));
  ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));
  EXPECT_EQ(w.Rows(), 2);
  EXPECT_EQ(dialogs.boxes().size(), 2u);
  EXPECT_EQ(dialogs.editors_shown(), 0);
}

// -------------------------------------------------------------------- moves

TEST(PanelMove, TheRunningRowCarriesItsTextsAndRouting) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  w.Select(1);
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));  // beta runs; its test fails at once
  // Waits for the failed test to write the unavailable latency text, so the move below has result
  // texts to carry.
  ASSERT_TRUE(PumpUntil([&] { return w.Cell(1, 3) == "不可用"; }));
  ASSERT_EQ(w.store().CurrentProxy().name(), "beta");
  const int saves = SaveCount(log);

  // Moving row 1 up swaps the latency and status texts along with the names. The running row, the
  // selected index and running_index all follow beta to 0, with one save.
  ASSERT_TRUE(w.ClickTool(ID_MOVE_UP));
  EXPECT_EQ(w.Cell(0, 0), "beta");
  EXPECT_EQ(w.Cell(0, 3), "不可用");
  EXPECT_EQ(w.Cell(0, 4), "连接失败");
  EXPECT_EQ(w.Cell(1, 0), "alpha");
  EXPECT_EQ(w.Cell(1, 3), "");
  EXPECT_EQ(w.Cell(1, 4), "");
  EXPECT_EQ(w.panel->m_runningRow, 0);
  EXPECT_EQ(w.store().selected_index, 0);
  EXPECT_EQ(w.store().program_config.gui_config().running_index(), 0);
  EXPECT_EQ(w.store().CurrentProxy().name(), "beta");
  // The selection follows the moved row, so the running row stays selected: stop label, edit and
  // delete off, moves on.
  EXPECT_EQ(w.Tools(), (testsupport::ToolState{true, "停止", 7, false, true}));
  EXPECT_EQ(SaveCount(log), saves + 1);
  auto saved = w.Saved();
  EXPECT_EQ(saved.proxy_config().proxies(0).name(), "beta");
  EXPECT_EQ(saved.proxy_config().proxies(1).name(), "alpha");
  EXPECT_EQ(saved.gui_config().running_index(), 0);

  // Row 0 up does nothing, although the tool is enabled; nothing is saved.
  ASSERT_TRUE(w.ClickTool(ID_MOVE_UP));
  EXPECT_EQ(w.Cell(0, 0), "beta");
  EXPECT_EQ(SaveCount(log), saves + 1);

  // Moving the row below the running one onto its place pushes it down.
  w.Select(1);
  // Alpha moves from row 1 up onto row 0 and swaps places with the running beta, which becomes row
  // 1; the running record follows beta.
  ASSERT_TRUE(w.ClickTool(ID_MOVE_UP));
  EXPECT_EQ(w.Cell(0, 0), "alpha");
  EXPECT_EQ(w.Cell(1, 0), "beta");
  EXPECT_EQ(w.Cell(1, 4), "连接失败");
  EXPECT_EQ(w.panel->m_runningRow, 1);
  EXPECT_EQ(w.store().selected_index, 1);
  EXPECT_EQ(w.store().CurrentProxy().name(), "beta");
  saved = w.Saved();
  EXPECT_EQ(saved.gui_config().running_index(), 1);

  // The last row down does nothing.
  w.Select(2);
  ASSERT_TRUE(w.ClickTool(ID_MOVE_DOWN));
  EXPECT_EQ(w.Cell(2, 0), "gamma");
  // The count is saves + 2: the two real moves each saved, and the two no-op moves did not.
  EXPECT_EQ(SaveCount(log), saves + 2);
}

// ------------------------------------------------------------ start / stop

TEST(PanelStart, StartingAnotherRowMovesTheStatusAndKeepsOldLatency) {
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  w.Select(0);
  // Row 0's test fails quickly. Waiting for the failed status makes the checks after the next
  // start see row 0's result texts.
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
  ASSERT_TRUE(PumpUntil([&] { return w.Cell(0, 4) == "连接失败"; }));
  w.Select(2);
  // Starting row 2 while row 0 runs keeps row 0's latency text but clears its status. Row 2 shows
  // the pending "Running" status until its own result arrives.
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
  EXPECT_EQ(w.Cell(0, 3), "不可用");
  EXPECT_EQ(w.Cell(0, 4), "");
  EXPECT_EQ(w.Cell(2, 4), "Running");
  EXPECT_EQ(w.store().selected_index, 2);
  EXPECT_EQ(w.store().mode, RoutingMode::Global);
  const auto saved = w.Saved();
  EXPECT_EQ(saved.gui_config().running_index(), 2);
  EXPECT_TRUE(saved.gui_config().running());
  ASSERT_TRUE(PumpUntil([&] { return w.Cell(2, 4) == "连接失败"; }));
}

TEST(PanelStart, AStopIsRecordedAndTheNextStartRestartsNothing) {
  DialogDriver dialogs;
  // Outlives the first window, so the bytes it saved can be loaded into a second window.
  testsupport::TempDir keep;
  {
    PanelWindow w(testsupport::ThreeServers());
    w.Select(1);
    ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
    // A second toggle on the running, still selected row stops it.
    ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
    EXPECT_EQ(w.store().mode, RoutingMode::Direct);
    EXPECT_EQ(w.store().selected_index, -1);
    const auto saved = w.Saved();
    EXPECT_EQ(saved.gui_config().running_index(), -1);
    EXPECT_TRUE(saved.gui_config().running());
    EXPECT_EQ(w.Cell(1, 4), "");
    // Written inside the scope, while w and its saved config still exist.
    testsupport::WriteFile(keep / kConfigFileName, w.SavedBytes());
  }
  AppConfig::ProgramConfig stopped;
  ASSERT_TRUE(stopped.ParseFromString(testsupport::ReadFile(keep / kConfigFileName)));
  // Loading the stopped record (running true, index -1) starts no row.
  PanelWindow again(stopped);
  EXPECT_EQ(again.panel->m_runningRow, -1);
  EXPECT_EQ(again.store().mode, RoutingMode::Direct);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(again.Cell(i, 4), "");
}

TEST(PanelStart, ARecordedRowPastTheEndStartsNothing) {
  auto config = testsupport::ThreeServers();
  config.mutable_gui_config()->set_running(true);
  // Index 5 is outside the three rows.
  config.mutable_gui_config()->set_running_index(5);
  testsupport::LogCapture log;
  PanelWindow w(config);
  EXPECT_EQ(w.panel->m_runningRow, -1);
  EXPECT_EQ(w.store().mode, RoutingMode::Direct);
  EXPECT_EQ(w.Tools(), (testsupport::ToolState{false, "启动", 6, false, false}));
  // No start is logged and nothing is saved, so the out-of-range index is neither started nor
  // rewritten.
  EXPECT_EQ(log.CountContaining("Proxy Start"), 0);
  EXPECT_FALSE(w.SavedSinceStart());
}

// ------------------------------------------------------------ test results

void QueueResult(ProxyPanel* panel, int index, int code, const std::string& message, int total_ms) {
  // Builds the result by hand and queues it to the panel. wxQueueEvent takes ownership of the heap
  // event, which is handled only when the event loop runs.
  auto* event = new wxNetworkTestEvent(wxEVT_NETWORK_TEST, 0);
  event->result.index = index;
  event->result.code = code;
  event->result.message = message;
  event->result.total_ms = total_ms;
  wxQueueEvent(panel, event);
}

TEST(PanelResult, BoxesThenLatencyAndStatusTexts) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  auto config = testsupport::ThreeServers();
  config.mutable_gui_config()->set_running(true);
  config.mutable_gui_config()->set_running_index(1);
  PanelWindow w(config);
  const int saves = SaveCount(log);

  // Code 0 with 153 ms yields the information box and the text "153 ms" in row 1's latency cell.
  QueueResult(w.panel, 1, 0, "SUCCESS: 153ms", 153);
  ASSERT_TRUE(PumpUntil([&] { return dialogs.boxes().size() == 1; }));
  EXPECT_EQ(dialogs.boxes()[0].caption, "服务器连接成功");
  EXPECT_EQ(dialogs.boxes()[0].message, "服务器连接成功");
  EXPECT_EQ(dialogs.boxes()[0].style & (wxOK | wxICON_INFORMATION), wxOK | wxICON_INFORMATION);
  EXPECT_EQ(w.Cell(1, 3), "153 ms");
  EXPECT_EQ(w.Cell(1, 4), "连接成功，运行中");

  // A result for a row that is not running is written all the same; the
  // message is shown as the tester wrote it (UTF-8).
  QueueResult(w.panel, 2, 3, "连接被拒绝: Connection refused", 0);
  // A nonzero code yields the error box with the tester's message as given, and writes the failed
  // latency and status texts to row 2.
  ASSERT_TRUE(PumpUntil([&] { return dialogs.boxes().size() == 2; }));
  EXPECT_EQ(dialogs.boxes()[1].caption, "服务器连接失败");
  EXPECT_EQ(dialogs.boxes()[1].message, "连接被拒绝: Connection refused");
  EXPECT_EQ(dialogs.boxes()[1].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
  EXPECT_EQ(w.Cell(2, 3), "不可用");
  EXPECT_EQ(w.Cell(2, 4), "连接失败");

  // A row that no longer exists: the box, and nothing else.
  QueueResult(w.panel, 7, 0, "SUCCESS: 5ms", 5);
  ASSERT_TRUE(PumpUntil([&] { return dialogs.boxes().size() == 3; }));
  // Index 7 is past the three rows, so no row changes and the count stays 3.
  EXPECT_EQ(w.Rows(), 3);

  // Results change neither the routing state nor the file.
  EXPECT_EQ(w.panel->m_runningRow, 1);
  EXPECT_EQ(w.store().selected_index, 1);
  EXPECT_EQ(SaveCount(log), saves);
  // One log line per handled result, three in all.
  EXPECT_EQ(log.Count("OnServer Connectivity Result"), 3);
}

}  // namespace

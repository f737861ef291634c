// The server list's selection/running state machine as the user drives it
// through the list, the toolbar, the Edit menu and the context menu: the
// tools it leaves, the routing state it writes and what it saves.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gui/panel_test_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::DialogDriver;
using testsupport::PanelWindow;
using testsupport::ToolState;

// Same one-time static set-up as the other panel test files.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

const char* const kStart = "启动";
const char* const kStop = "停止";

// The user actions a table row can perform, each sent through the list, the toolbar or the context
// menu.
enum class Op { Select, Deselect, Toggle, ContextStart, ContextStop, Delete, MoveUp, MoveDown };

struct Step {
  Op op;
  int row = -1;  // Select / Deselect
};

// One scenario: the number of rows, an optional restart row, the actions to perform, and the
// tools, selected row and running row expected at the end.
struct StateCase {
  const char* name;
  int rows;
  int restart_row;  // recorded running row at start-up, -1: none
  std::vector<Step> steps;
  ToolState tools;
  int selected;
  int running;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

Step Sel(int row) { return {Op::Select, row}; }
Step Desel(int row) { return {Op::Deselect, row}; }
const Step kToggle{Op::Toggle};
const Step kCtxStart{Op::ContextStart};
const Step kCtxStop{Op::ContextStop};
const Step kDelete{Op::Delete};
const Step kUp{Op::MoveUp};
const Step kDown{Op::MoveDown};

// {toggle enabled, label, icon, edit/delete, move}
const ToolState kIdle{false, kStart, 6, false, false};
// kOtherRow is an idle row selected among several; kOnlyRow differs only in having moves off,
// since the list has one row.
const ToolState kOtherRow{true, kStart, 5, true, true};
const ToolState kOnlyRow{true, kStart, 5, true, false};
const ToolState kRunningRow{true, kStop, 7, false, true};
const ToolState kRunningNoSelection{true, kStop, 7, false, false};

// Notable rows: a toggle with no selection while running stops the proxy, and after a stop even a
// single row gets move enabled. A delete clears the selection but leaves the selected-idle tools,
// and deleting above the running row shifts it from 2 to 1.
const StateCase kStateCases[] = {
    {"nothing_selected", 3, -1, {}, kIdle, -1, -1},
    {"empty_list", 0, -1, {}, kIdle, -1, -1},
    {"select_a_row", 3, -1, {Sel(1)}, kOtherRow, 1, -1},
    {"select_the_only_row", 1, -1, {Sel(0)}, kOnlyRow, 0, -1},
    {"deselect_nothing_running", 3, -1, {Sel(1), Desel(1)}, kIdle, -1, -1},
    {"start_selected_row", 3, -1, {Sel(1), kToggle}, kRunningRow, 1, 1},
    {"start_from_context_menu", 3, -1, {Sel(2), kCtxStart}, kRunningRow, 2, 2},
    {"select_another_row_while_running", 3, -1, {Sel(1), kToggle, Sel(2)}, kOtherRow, 2, 1},
    {"select_running_row_again", 3, -1, {Sel(1), kToggle, Sel(2), Sel(1)}, kRunningRow, 1, 1},
    {"deselect_while_running", 3, -1, {Sel(1), kToggle, Desel(1)}, kRunningNoSelection, -1, 1},
    {"toggle_without_selection_stops", 3, -1, {Sel(1), kToggle, Desel(1), kToggle}, kIdle, -1, -1},
    {"toggle_on_running_row_stops", 3, -1, {Sel(1), kToggle, kToggle}, kOtherRow, 1, -1},
    {"stop_from_context_menu", 3, -1, {Sel(1), kToggle, kCtxStop}, kOtherRow, 1, -1},
    {"stop_enables_move_even_for_one_row", 1, -1, {Sel(0), kToggle, kToggle}, {true, kStart, 5, true, true}, 0, -1},
    {"start_another_row_while_running", 3, -1, {Sel(0), kToggle, Sel(2), kToggle}, kRunningRow, 2, 2},
    {"delete_the_only_row", 1, -1, {Sel(0), kDelete}, {false, kStart, 6, false, false}, -1, -1},
    {"delete_with_rows_left_keeps_tools", 3, -1, {Sel(0), kDelete}, kOtherRow, -1, -1},
    {"delete_above_running_row", 3, -1, {Sel(2), kToggle, Sel(0), kDelete}, kOtherRow, -1, 1},
    {"delete_below_running_row", 3, -1, {Sel(0), kToggle, Sel(2), kDelete}, kOtherRow, -1, 0},
    {"move_running_row_up", 3, -1, {Sel(1), kToggle, kUp}, kRunningRow, 0, 0},
    {"move_running_row_down", 3, -1, {Sel(1), kToggle, kDown}, kRunningRow, 2, 2},
    {"move_row_onto_running_rows_place", 3, -1, {Sel(1), kToggle, Sel(2), kUp}, kOtherRow, 1, 2},
    {"move_row_away_from_running_row", 3, -1, {Sel(0), kToggle, Sel(1), kDown}, kOtherRow, 2, 0},
    {"move_top_row_up_does_nothing", 3, -1, {Sel(0), kUp}, kOtherRow, 0, -1},
    {"move_bottom_row_down_does_nothing", 3, -1, {Sel(2), kDown}, kOtherRow, 2, -1},
    {"restart_at_start_up", 3, 1, {}, kRunningNoSelection, -1, 1},
    {"restart_then_select_running_row", 3, 1, {Sel(1)}, kRunningRow, 1, 1},
    {"restart_then_stop_by_toggle", 3, 1, {kToggle}, kIdle, -1, -1},
};

class PanelStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(PanelStateTest, ToolsRoutingAndRecordFollowTheState) {
  const StateCase& c = GetParam();
  // The names vector assumes Servers(n) names its entries server0 to server{n-1}; the checks below
  // compare against it.
  auto initial = testsupport::Servers(c.rows);
  if (c.restart_row >= 0) {
    initial.mutable_gui_config()->set_running(true);
    initial.mutable_gui_config()->set_running_index(c.restart_row);
  }
  DialogDriver dialogs;
  PanelWindow w(initial);

  std::vector<std::string> names;  // server names by row, kept in step with the moves
  for (int i = 0; i < c.rows; ++i) names.push_back("server" + std::to_string(i));

  int starts = 0;
  // A restart at start-up counts as a start for the running() record, but it adds no expected
  // result box.
  bool started = c.restart_row >= 0;
  for (const Step& step : c.steps) {
    switch (step.op) {
      case Op::Select:
        w.Select(step.row);
        break;
      case Op::Deselect:
        w.Deselect(step.row);
        break;
      case Op::Toggle: {
        // The toggle starts only when a row is selected and that row is not the running one.
        // Otherwise it stops, which adds no start and expects no result.
        const bool starting = w.panel->m_selectedRow != -1 && w.panel->m_selectedRow != w.panel->m_runningRow;
        ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY)) << "start/stop tool disabled";
        // Each start expects one connectivity result box at the end of the test.
        if (starting) ++starts, started = true;
        break;
      }
      case Op::ContextStart:
        w.ContextCommand(ID_START_PROXY);
        // Counted without any check; the table uses the context start only on an idle selected
        // row.
        ++starts, started = true;
        break;
      case Op::ContextStop:
        w.ContextCommand(ID_STOP_PROXY);
        break;
      case Op::Delete: {
        const int row = w.panel->m_selectedRow;
        ASSERT_TRUE(w.ClickTool(ID_DELETE_PROXY)) << "delete tool disabled";
        // Mirrors the delete in the expected names, using the row that was selected before the
        // click.
        names.erase(names.begin() + row);
        break;
      }
      case Op::MoveUp:
      case Op::MoveDown: {
        const int a = w.panel->m_selectedRow;
        const int b = a + (step.op == Op::MoveUp ? -1 : 1);
        ASSERT_TRUE(w.ClickTool(step.op == Op::MoveUp ? ID_MOVE_UP : ID_MOVE_DOWN)) << "move tool disabled";
        // The mirror swap happens only when the neighbour is in range. For example, up from row 0
        // gives b = -1 and no swap, matching the panel's no-op.
        if (b >= 0 && b < static_cast<int>(names.size())) std::swap(names[a], names[b]);
        break;
      }
    }
  }

  EXPECT_EQ(w.Tools(), c.tools);
  EXPECT_EQ(w.panel->m_selectedRow, c.selected);
  EXPECT_EQ(w.panel->m_runningRow, c.running);
  // The list control's own selection must agree with the panel's field.
  EXPECT_EQ(w.list->GetFirstSelected(), c.selected) << "the list's own selection";

  // Rows and entries stay in the same order.
  ASSERT_EQ(w.Rows(), static_cast<int>(names.size()));
  const auto& proxies = w.store().program_config.proxy_config().proxies();
  ASSERT_EQ(proxies.size(), static_cast<int>(names.size()));
  for (int i = 0; i < w.Rows(); ++i) {
    EXPECT_EQ(w.Cell(i, 0), names[static_cast<std::size_t>(i)]) << "row " << i;
    EXPECT_EQ(proxies.Get(i).name(), names[static_cast<std::size_t>(i)]) << "entry " << i;
    // Results are delivered through the event loop, which has not run yet.
    EXPECT_EQ(w.Cell(i, 4), i == c.running ? "Running" : "") << "status of row " << i;
  }

  // Routing follows the running row; the record follows it once anything
  // has been started.
  EXPECT_EQ(w.store().selected_index, c.running);
  // Routing is global exactly when a row runs.
  EXPECT_EQ(w.store().mode, c.running >= 0 ? RoutingMode::Global : RoutingMode::Direct);
  const auto& gui = w.store().program_config.gui_config();
  EXPECT_EQ(gui.running_index(), c.running);
  // A list emptied by deletes records running() false. Otherwise running() becomes true once
  // anything was started, and stays true even after a stop.
  if (c.rows > 0 && names.empty()) {
    EXPECT_FALSE(gui.running());
  } else {
    EXPECT_EQ(gui.running(), started);
  }
  // The file is checked only when something should have been saved: a row runs, anything was
  // started, or a delete changed the row count.
  if (c.running >= 0 || started || names.size() != static_cast<std::size_t>(c.rows)) {
    const auto saved = w.Saved();
    EXPECT_EQ(saved.gui_config().running_index(), gui.running_index());
    EXPECT_EQ(saved.gui_config().running(), gui.running());
    ASSERT_EQ(saved.proxy_config().proxies_size(), static_cast<int>(names.size()));
    for (int i = 0; i < saved.proxy_config().proxies_size(); ++i)
      EXPECT_EQ(saved.proxy_config().proxies(i).name(), names[static_cast<std::size_t>(i)]);
  }

  // Let the connectivity results of the starts arrive (their servers refuse
  // at once), so none is left queued to the window.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return static_cast<int>(dialogs.boxes().size()) >= starts; }))
      << "results: " << dialogs.boxes().size() << " of " << starts;
}

// Names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Table, PanelStateTest, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// The log lines of a start and a stop name the rows before each change.
TEST(PanelStateLog, StartAndStopLogTheirSteps) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  w.Select(1);
  // The first toggle starts the selected row 1 and the second stops it, because row 1 is then
  // running.
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));
  w.Select(0);
  w.Deselect(0);

  std::vector<std::string> panel_lines;
  for (const auto& text : log.Texts(spdlog::level::info)) {
    // Save, proxy and loading lines are dropped so that only the panel handlers' lines remain.
    if (text.rfind("Successfully saved", 0) == 0 || text.rfind("Proxy: ", 0) == 0 || text.rfind("Loading", 0) == 0)
      continue;
    panel_lines.push_back(text);
  }
  const std::vector<std::string> expected = {
      "Handle item selected: 1 -1", "Proxy Toggle: 1 -1",        "OnProxyStart current row: 1",
      "Start proxy: beta",          "Handle proxy start: 1 -1",  "Proxy Toggle: 1 1",
      "Proxy Stop: 1",              "Stop proxy: beta",          "Handle proxy stop: 1 1",
      // Selecting row 0 takes the selection from row 1 first.
      "Handle item deselected: -1 -1", "Handle item selected: 0 -1", "Handle item deselected: -1 -1",
  };
  // The tester may log lines of its own; compare the panel's in order.
  std::vector<std::string> got;
  // Keeps only lines that appear in the expected list, in their logged order. A missing, reordered
  // or repeated panel line still makes the comparison fail.
  for (const auto& line : panel_lines)
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) got.push_back(line);
  EXPECT_EQ(got, expected) << log.Dump();
  EXPECT_EQ(log.CountContaining("Successfully saved to file"), 2) << "one save for the start, one for the stop";
  // Waits for the start's result box, so no result is still queued to the window.
  EXPECT_TRUE(testsupport::PumpUntil([&] { return dialogs.boxes().size() >= 1; }));
}

}  // namespace

// The main window's frame: layout, restart of the recorded server, about box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/timer.h>

#include "conntest/connectivity_tester.h"
#include "tests/gui/panel_test_fixture.h"

namespace {

using testsupport::ClickButton;
using testsupport::ConfigWith;
using testsupport::ModalAnswerer;
using testsupport::PanelWindow;
using testsupport::SsEntry;
using testsupport::U8;

// The comma expression runs InstallPanelTestEnvironment during static initialization, so the
// environment is registered before gtest starts any test; the stored true is never read.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Collects only direct children of `parent` that cast to T, in GetChildren order; grandchildren
// are not searched, which is why the links are looked up under the scrolled window and not under
// the dialog.
template <typename T>
std::vector<T*> ChildrenOf(wxWindow* parent) {
  std::vector<T*> out;
  for (wxWindow* child : parent->GetChildren())
    if (auto* typed = dynamic_cast<T*>(child)) out.push_back(typed);
  return out;
}

TEST(FrameWindow, BuildsTitleMinimumSizeStatusLineAndTheOneListPage) {
  testsupport::TempDir dir;
  ConfigHolder own(dir.path());
  auto* frame = new MyFrame("Quillmere Beta v0.0.2", wxSize(800, 600), &own);
  EXPECT_FALSE(frame->IsShown()) << "the window is shown by start-up, not by its constructor";
  EXPECT_EQ(U8(frame->GetTitle()), "Quillmere Beta v0.0.2");
  EXPECT_EQ(frame->GetName(), "frame");
  EXPECT_EQ(frame->GetSize(), wxSize(800, 600));
  // The minimum size is checked after FromDIP scaling, while the plain size above is compared
  // unscaled.
  EXPECT_EQ(frame->GetMinSize(), frame->FromDIP(wxSize(800, 600)));
  // Masking with wxDEFAULT_FRAME_STYLE and comparing to the whole flag requires every default
  // style bit to be set, not just some of them.
  EXPECT_EQ(frame->GetWindowStyleFlag() & wxDEFAULT_FRAME_STYLE, static_cast<long>(wxDEFAULT_FRAME_STYLE));

  ASSERT_NE(frame->GetStatusBar(), nullptr);
  EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 1);
  EXPECT_EQ(frame->GetStatusBar()->GetName(), "status_line");

  ASSERT_NE(frame->m_notebook, nullptr);
  EXPECT_EQ(frame->m_notebook->GetName(), "notebook");
  ASSERT_EQ(frame->m_notebook->GetPageCount(), 1u);
  EXPECT_EQ(U8(frame->m_notebook->GetPageText(0)), "服务器列表");
  EXPECT_EQ(frame->m_notebook->GetPage(0), frame->m_proxyPanel);
  EXPECT_EQ(frame->m_notebook->GetSelection(), 0);
  // The notebook sits inside a panel, and that panel is the second sizer item checked below.
  EXPECT_EQ(frame->m_notebook->GetParent()->GetName(), "panel");

  // The server list was handed the tester.
  ASSERT_NE(frame->m_tester, nullptr);
  EXPECT_EQ(frame->m_proxyPanel->m_tester, frame->m_tester);
  // event_sink is read with load(), so the tester's results are sent to the server-list panel.
  EXPECT_EQ(frame->m_tester->event_sink.load(), frame->m_proxyPanel);

  // Toolbar above the page, both across the whole width.
  wxSizer* sizer = frame->GetSizer();
  ASSERT_NE(sizer, nullptr);
  ASSERT_EQ(sizer->GetItemCount(), 2u);
  EXPECT_EQ(sizer->GetItem(std::size_t{0})->GetWindow(), frame->m_toolBar);
  EXPECT_EQ(sizer->GetItem(std::size_t{0})->GetProportion(), 0);
  EXPECT_EQ(sizer->GetItem(std::size_t{1})->GetWindow(), frame->m_notebook->GetParent());
  EXPECT_EQ(sizer->GetItem(std::size_t{1})->GetProportion(), 1);
  EXPECT_TRUE(sizer->GetItem(std::size_t{1})->GetFlag() & wxEXPAND);
  // Destroy only schedules deletion; pumping for 20 ms lets the pending deletion run before the
  // test ends.
  frame->Destroy();
  testsupport::PumpFor(std::chrono::milliseconds(20));
}

// One start-up case: the recorded running flag and index, and the row expected to be running
// afterwards.
struct RestartCase {
  const char* name;
  bool running;
  int running_index;
  int expected_row;  // -1: nothing started
};

class FrameRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(FrameRestart, RecordedServerRunsAgainWithoutATest) {
  const auto& c = GetParam();
  auto config = ConfigWith({SsEntry("first", "127.0.0.1", 9), SsEntry("second", "127.0.0.1", 9)});
  config.mutable_gui_config()->set_running(c.running);
  config.mutable_gui_config()->set_running_index(c.running_index);
  testsupport::DialogDriver dialogs;
  PanelWindow window(config);
  // Pumps 300 ms so that work queued during construction, such as restarting the recorded server,
  // has time to run.
  testsupport::PumpFor(std::chrono::milliseconds(300));

  EXPECT_EQ(window.panel->m_runningRow, c.expected_row);
  EXPECT_EQ(window.store().selected_index, c.expected_row);
  // A started row selects global routing; with nothing started (-1) the mode stays direct.
  EXPECT_EQ(window.store().mode, c.expected_row >= 0 ? RoutingMode::Global : RoutingMode::Direct);
  // A test result would come back as a box and fill the latency column.
  EXPECT_TRUE(dialogs.boxes().empty());
  // Column 3 holds latency, so an empty cell in every row shows that no test ran.
  for (int row = 0; row < window.Rows(); ++row) EXPECT_EQ(window.Cell(row, 3), "");
}

// With two entries, index 2 is past the end and index -1 marks no server, so both start nothing
// even though running is true; the lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, FrameRestart,
                         ::testing::Values(RestartCase{"second", true, 1, 1}, RestartCase{"first", true, 0, 0},
                                           RestartCase{"not_running", false, 1, -1},
                                           RestartCase{"stopped", true, -1, -1},
                                           RestartCase{"beyond_last", true, 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the about box through `act`, which gets the dialog while it is
// modal; a time limit ends it if `act` does not.
struct AboutRun {
  bool timed_out = false;
  std::vector<std::string> texts;
  std::vector<std::string> links;
  std::vector<std::string> urls;
};

// The answerer returns wxID_NONE so the dialog really goes modal, and `act` is posted with
// CallAfter so it runs inside that modal loop; if `act` does not close the dialog, the 5000 ms
// timer ends it with wxID_ABORT and sets timed_out.
AboutRun RunAbout(MyFrame* frame, const std::function<void(wxDialog*, AboutRun&)>& act) {
  AboutRun run;
  wxTimer limit;
  ModalAnswerer answerer([&](wxDialog* dialog) {
    limit.Bind(wxEVT_TIMER, [&run, dialog](wxTimerEvent&) {
      run.timed_out = true;
      dialog->EndModal(wxID_ABORT);
    });
    limit.StartOnce(5000);
    dialog->CallAfter([&, dialog] { act(dialog, run); });
    return wxID_NONE;
  });
  wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
  // This call returns only after the about box's modal loop has ended.
  frame->ProcessWindowEvent(about);
  // Stopped before `limit` and `run` leave scope, because the timer handler refers to `run`.
  limit.Stop();
  // Exactly one modal dialog must have been shown.
  EXPECT_EQ(answerer.shown().size(), 1u);
  return run;
}

TEST(FrameAbout, ShowsTheTextsAndTheSevenLinksInOrderAndCloses) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  const auto run = RunAbout(frame, [frame](wxDialog* dialog, AboutRun& r) {
    EXPECT_EQ(U8(dialog->GetTitle()), "关于");
    EXPECT_EQ(dialog->GetName(), "dialog");
    EXPECT_EQ(dialog->GetParent(), frame);
    // Asked for 420 x 380; the window manager's borders may take a few pixels.
    const wxSize want = frame->FromDIP(wxSize(420, 380));
    EXPECT_NEAR(dialog->GetSize().x, want.x, 12);
    EXPECT_NEAR(dialog->GetSize().y, want.y, 12);
    EXPECT_FALSE(dialog->GetWindowStyleFlag() & wxRESIZE_BORDER);
    EXPECT_TRUE(dialog->IsModal());
    // Centred on the main window.
    const wxPoint dc = dialog->GetScreenRect().GetPosition() + dialog->GetSize() / 2;
    const wxPoint fc = frame->GetScreenRect().GetPosition() + frame->GetSize() / 2;
    // Window-manager borders differ between the two.
    EXPECT_LE(std::abs(dc.x - fc.x), 10);
    EXPECT_LE(std::abs(dc.y - fc.y), 30);

    auto texts = ChildrenOf<wxStaticText>(dialog);
    for (auto* t : texts) r.texts.push_back(U8(t->GetLabel()));
    // The font comparison runs only when there are exactly two texts; the label list itself is
    // compared after the box closes.
    if (texts.size() == 2) {
      const wxFont title = texts[0]->GetFont();
      const wxFont normal = texts[1]->GetFont();
      // The title must be two points larger than the body text and bold, weight 700.
      EXPECT_EQ(title.GetPointSize(), normal.GetPointSize() + 2);
      EXPECT_EQ(title.GetNumericWeight(), 700);
    }
    auto scrolled = ChildrenOf<wxScrolledWindow>(dialog);
    EXPECT_EQ(scrolled.size(), 1u);
    if (!scrolled.empty()) {
      int x = -1, y = -1;
      // Scrolling is vertical only: 0 pixels per horizontal unit and 5 per vertical unit.
      scrolled[0]->GetScrollPixelsPerUnit(&x, &y);
      EXPECT_EQ(x, 0);
      EXPECT_EQ(y, 5);
      for (auto* link : ChildrenOf<wxHyperlinkCtrl>(scrolled[0])) {
        r.links.push_back(U8(link->GetLabel()));
        r.urls.push_back(U8(link->GetURL()));
      }
    }
    auto* close = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CLOSE));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(U8(close->GetLabel()), "关闭");
    // Clicking must end the modal loop; if it does not, the timer does and timed_out fails the
    // check below.
    ClickButton(close);
  });
  EXPECT_FALSE(run.timed_out) << "关闭 did not close the box";
  EXPECT_EQ(run.texts, (std::vector<std::string>{"这是一个使用 wxWidgets 开发的效率工具", "感谢以下开源库："}));
  EXPECT_EQ(run.links, (std::vector<std::string>{"wxWidgets", "Boost", "OpenSSL", "Protocol Buffers", "spdlog",
                                                 "curl", "yaml-cpp"}));
  for (const auto& url : run.urls) EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
}

TEST(FrameAbout, TitleBarCloseEndsTheBox) {
  PanelWindow window;
  // Close(false) sends the same close request as the title-bar button, and a handler is allowed to
  // veto it.
  const auto run = RunAbout(window.frame, [](wxDialog* dialog, AboutRun&) { dialog->Close(false); });
  EXPECT_FALSE(run.timed_out) << "a close request did not end the box";
}

}  // namespace

// The main window's menus, toolbar and command handlers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <wx/image.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/stockitem.h>
#include <wx/taskbar.h>

#include "gui_wx/main_frame/svg_icons.h"
#include "tests/gui/notification_area_owner.h"
#include "tests/gui/panel_test_fixture.h"

namespace {

using testsupport::DialogDriver;
using testsupport::ModalAnswerer;
using testsupport::PanelWindow;
using testsupport::U8;
using testsupport::W;

// Installs the test environment during static initialisation, before any test here runs.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Marks a separator row. It is distinct from wxID_ANY, which marks the submenu row whose id is not
// checked.
constexpr int kSeparator = -2;

// Which picture an item or tool carries.
struct Icon {
  // None expects no bitmap. Bundle indexes the frame's m_icons and is compared by identity, and
  // Svg indexes the SVG table and is compared by its 16 px black drawing.
  enum Kind { None, Bundle, Svg } kind = None;
  int index = -1;
};
// Short builders that keep the menu tables readable.
Icon NoIcon() { return {}; }
Icon B(int entry) { return {Icon::Bundle, entry}; }
Icon S(int svg) { return {Icon::Svg, svg}; }

struct ItemCase {
  int id;  // kSeparator for a separator, wxID_ANY for the submenu item
  const char* label;
  Icon icon;
  bool enabled;
  wxItemKind kind;
};

// Concatenates the 16 by 16 RGB bytes with the alpha plane when there is one; an image that fails
// to convert gives an empty string.
std::string Pixels(const wxBitmapBundle& bundle) {
  wxImage image = bundle.GetBitmap(wxSize(16, 16)).ConvertToImage();
  if (!image.IsOk()) return {};
  std::string out(reinterpret_cast<const char*>(image.GetData()), 16 * 16 * 3);
  if (image.HasAlpha()) out.append(reinterpret_cast<const char*>(image.GetAlpha()), 16 * 16);
  return out;
}

// IsSameAs asks for the very bundle held in m_icons, not just an equal picture; an Svg icon is
// rebuilt in black at 16 px and compared byte for byte.
void ExpectIcon(MyFrame* frame, const wxBitmapBundle& actual, const Icon& icon) {
  switch (icon.kind) {
    case Icon::None:
      EXPECT_FALSE(actual.IsOk()) << "has an icon";
      break;
    case Icon::Bundle:
      EXPECT_TRUE(actual.IsSameAs(frame->m_icons[static_cast<std::size_t>(icon.index)]))
          << "not bundle " << icon.index;
      break;
    case Icon::Svg:
      ASSERT_TRUE(actual.IsOk());
      EXPECT_EQ(actual.GetDefaultSize(), wxSize(16, 16));
      EXPECT_EQ(Pixels(actual), Pixels(GetSvgIcon(icon.index, wxSize(16, 16), *wxBLACK))) << "not svg " << icon.index;
      break;
  }
}

// Compares a menu with its table in order; the count is asserted first, so reading expected[i]
// stays inside the table.
void ExpectMenu(MyFrame* frame, wxMenu* menu, const std::vector<ItemCase>& expected) {
  const auto& items = menu->GetMenuItems();
  ASSERT_EQ(items.size(), expected.size());
  std::size_t i = 0;
  for (wxMenuItem* item : items) {
    const ItemCase& c = expected[i++];
    // i has already been advanced here, so trace numbers start at 1.
    SCOPED_TRACE("item " + std::to_string(i) + " " + (c.label ? c.label : "separator"));
    if (c.id == kSeparator) {
      EXPECT_TRUE(item->IsSeparator());
      continue;
    }
    // The submenu row's id is assigned by the toolkit, so only its label and state are compared.
    if (c.id != wxID_ANY) {
      EXPECT_EQ(item->GetId(), c.id);
    }
    EXPECT_EQ(U8(item->GetItemLabel()), c.label);
    // The toolkit gives stock items their stock help text itself.
    if (!wxIsStockID(c.id)) {
      EXPECT_EQ(item->GetHelp(), "");
    }
    EXPECT_EQ(item->IsEnabled(), c.enabled);
    // A submenu item's kind is not compared.
    if (!item->IsSubMenu()) {
      EXPECT_EQ(item->GetKind(), c.kind);
    }
    // Radio rows skip the icon check.
    if (c.kind != wxITEM_RADIO) ExpectIcon(frame, item->GetBitmapBundle(), c.icon);
  }
}

// For a separator row only IsSeparator is checked.
const ItemCase kSep{kSeparator, nullptr, {}, false, wxITEM_SEPARATOR};

// A freshly built default window must show four menus in order, with the listed labels,
// accelerators, icons and enabled states; then the frame's kept item pointers are matched to their
// ids.
TEST(FrameMenus, FourMenusWithTheirItemsIconsAndStates) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  wxMenuBar* bar = frame->GetMenuBar();
  ASSERT_EQ(bar, frame->m_menuBar);
  ASSERT_EQ(bar->GetMenuCount(), 4u);
  const char* titles[] = {"文件(&F)", "编辑(&E)", "视图(&V)", "帮助(&H)"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(U8(bar->GetMenuLabel(i)), titles[i]);

  ExpectMenu(frame, bar->GetMenu(0),
             {
                 {ID_IMPORT_CONFIG, "导入服务器配置(&I)\tCtrl+I", B(0), false, wxITEM_NORMAL},
                 {ID_EXPORT_CONFIG, "导出服务器配置(&E)\tCtrl+E", B(1), false, wxITEM_NORMAL},
                 kSep,
                 {ID_AUTO_START, "开机启动(&B)", NoIcon(), true, wxITEM_NORMAL},
                 {ID_START_MINIMIZED, "最小化启动(&M)", NoIcon(), true, wxITEM_NORMAL},
                 {wxID_PREFERENCES, "首选项(&P)\tCtrl+P", B(2), false, wxITEM_NORMAL},
                 kSep,
                 {wxID_EXIT, "退出(&X)\tAlt+F4", B(3), true, wxITEM_NORMAL},
             });
  ExpectMenu(frame, bar->GetMenu(1),
             {
                 {ID_ADD_PROXY, "添加服务器(&A)\tCtrl+A", B(8), true, wxITEM_NORMAL},
                 {ID_EDIT_PROXY, "编辑服务器(&E)\tCtrl+E", B(9), false, wxITEM_NORMAL},
                 {ID_DELETE_PROXY, "删除服务器(&D)\tDel", B(11), false, wxITEM_NORMAL},
                 kSep,
                 {ID_MOVE_UP, "上移(&U)\tCtrl+U", B(13), false, wxITEM_NORMAL},
                 {ID_MOVE_DOWN, "下移(&D)\tCtrl+D", B(15), false, wxITEM_NORMAL},
             });
  ExpectMenu(frame, bar->GetMenu(2),
             {
                 {ID_SHOW_LOG, "显示日志(&L)\tF8", S(kSvgLog), false, wxITEM_NORMAL},
                 {wxID_ANY, "代理模式(&M)", NoIcon(), true, wxITEM_NORMAL},
             });
  ExpectMenu(frame, bar->GetMenu(3),
             {
                 {ID_USER_GUIDE, "使用指南(&G)\tF1", S(kSvgQuestion), false, wxITEM_NORMAL},
                 {ID_COMMON_QUESTIONS, "常见问题(&Q)", S(kSvgChat), false, wxITEM_NORMAL},
                 {ID_CHECK_UPDATE, "检查更新(&U)", S(kSvgPhoneUpdate), true, wxITEM_NORMAL},
                 kSep,
                 {ID_AIRPORT_RECOMMEND, "机场推荐(&P)", S(kSvgPlane), true, wxITEM_NORMAL},
                 {ID_VPS_RECOMMEND, "VPS推荐(&V)", S(kSvgLaptop), true, wxITEM_NORMAL},
                 kSep,
                 {wxID_ABOUT, "关于(&A)", B(17), true, wxITEM_NORMAL},
             });

  // The routing-mode submenu is the second item of the third menu.
  wxMenu* modes = bar->GetMenu(2)->FindItemByPosition(1)->GetSubMenu();
  ASSERT_NE(modes, nullptr);
  ExpectMenu(frame, modes,
             {
                 {ID_MODE_GLOBAL, "全局模式(&G)", NoIcon(), true, wxITEM_RADIO},
                 {ID_MODE_RULE, "规则模式(&R)", NoIcon(), false, wxITEM_RADIO},
                 {ID_MODE_DIRECT, "直连模式(&D)", NoIcon(), false, wxITEM_RADIO},
             });
  // Of the three radio items, only the global one starts checked.
  EXPECT_TRUE(frame->m_globalModeItem->IsChecked());
  EXPECT_FALSE(frame->m_ruleModeItem->IsChecked());
  EXPECT_FALSE(frame->m_directModeItem->IsChecked());

  // The kept pointers name the right items.
  EXPECT_EQ(frame->m_autoStartItem->GetId(), ID_AUTO_START);
  EXPECT_EQ(frame->m_startMinimizedItem->GetId(), ID_START_MINIMIZED);
  EXPECT_EQ(frame->m_editItem->GetId(), ID_EDIT_PROXY);
  EXPECT_EQ(frame->m_deleteItem->GetId(), ID_DELETE_PROXY);
  EXPECT_EQ(frame->m_moveUpItem->GetId(), ID_MOVE_UP);
  EXPECT_EQ(frame->m_moveDownItem->GetId(), ID_MOVE_DOWN);
  EXPECT_EQ(frame->m_globalModeItem->GetId(), ID_MODE_GLOBAL);
  EXPECT_EQ(frame->m_ruleModeItem->GetId(), ID_MODE_RULE);
  EXPECT_EQ(frame->m_directModeItem->GetId(), ID_MODE_DIRECT);
}

// Each accelerator must be the one written after the tab in its label, and items whose label has
// no such part must have none.
TEST(FrameMenus, AcceleratorsAreThoseOfTheLabels) {
  PanelWindow window;
  struct Accel {
    int id;
    int flags;
    int key;
  };
  const Accel accels[] = {
      {ID_IMPORT_CONFIG, wxACCEL_CTRL, 'I'}, {ID_EXPORT_CONFIG, wxACCEL_CTRL, 'E'}, {wxID_PREFERENCES, wxACCEL_CTRL, 'P'},
      {wxID_EXIT, wxACCEL_ALT, WXK_F4},      {ID_ADD_PROXY, wxACCEL_CTRL, 'A'},     {ID_EDIT_PROXY, wxACCEL_CTRL, 'E'},
      {ID_DELETE_PROXY, wxACCEL_NORMAL, WXK_DELETE}, {ID_MOVE_UP, wxACCEL_CTRL, 'U'}, {ID_MOVE_DOWN, wxACCEL_CTRL, 'D'},
      {ID_SHOW_LOG, wxACCEL_NORMAL, WXK_F8}, {ID_USER_GUIDE, wxACCEL_NORMAL, WXK_F1},
  };
  for (const auto& a : accels) {
    SCOPED_TRACE("id " + std::to_string(a.id));
    wxMenuItem* item = window.frame->m_menuBar->FindItem(a.id);
    ASSERT_NE(item, nullptr);
    // GetAccel hands back a newly allocated entry, or null, which the caller owns; unique_ptr
    // frees it.
    std::unique_ptr<wxAcceleratorEntry> entry(item->GetAccel());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetFlags(), a.flags);
    EXPECT_EQ(entry->GetKeyCode(), a.key);
  }
  // wxID_ABOUT is cast because the braced list builds a vector of int.
  for (int id : std::vector<int>{ID_AUTO_START, ID_START_MINIMIZED, ID_COMMON_QUESTIONS, ID_CHECK_UPDATE, ID_AIRPORT_RECOMMEND,
                 ID_VPS_RECOMMEND, static_cast<int>(wxID_ABOUT), ID_MODE_GLOBAL}) {
    std::unique_ptr<wxAcceleratorEntry> entry(window.frame->m_menuBar->FindItem(id)->GetAccel());
    EXPECT_EQ(entry, nullptr) << "id " << id;
  }
}

// bundle indexes m_icons for tools and is -1 for separators and controls.
struct ToolCase {
  enum Kind { Tool, Separator, Control } kind;
  int id;
  const char* label;
  int bundle;
  bool enabled;
};

// Checks the toolbar item by item from left to right: plain tools with their label, icon and
// state, then separators, then the two controls, which are a text label and the mode choice.
TEST(FrameToolbar, ToolsControlsIconsAndStatesLeftToRight) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  wxAuiToolBar* bar = frame->m_toolBar;
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->GetParent(), frame);
  EXPECT_EQ(bar->GetWindowStyleFlag() & 0xFFFF, 65);
  // Disabled tools already carry their grey bundle from m_icons, such as 10 for Edit, whose
  // enabled icon is 9, and no separate disabled bundle is set.
  const ToolCase tools[] = {
      {ToolCase::Tool, ID_TOGGLE_PROXY, "启动", 6, false},
      {ToolCase::Separator, -1, "", -1, true},
      {ToolCase::Control, -1, "", -1, true},
      {ToolCase::Control, ID_MODE_CHOICE, "", -1, false},
      {ToolCase::Separator, -1, "", -1, true},
      {ToolCase::Tool, ID_ADD_PROXY, "添加", 8, true},
      {ToolCase::Tool, ID_EDIT_PROXY, "编辑", 10, false},
      {ToolCase::Tool, ID_DELETE_PROXY, "删除", 12, false},
      {ToolCase::Tool, ID_MOVE_UP, "上移", 14, false},
      {ToolCase::Tool, ID_MOVE_DOWN, "下移", 16, false},
      {ToolCase::Separator, -1, "", -1, true},
      {ToolCase::Tool, wxID_ABOUT, "关于", 17, true},
  };
  ASSERT_EQ(bar->GetToolCount(), std::size(tools));
  const int kControl = wxITEM_MAX;  // the toolbar's own kind for controls
  for (int i = 0; i < static_cast<int>(bar->GetToolCount()); ++i) {
    const auto& c = tools[i];
    SCOPED_TRACE("position " + std::to_string(i + 1));
    wxAuiToolBarItem* tool = bar->FindToolByIndex(i);
    switch (c.kind) {
      case ToolCase::Tool:
        EXPECT_EQ(tool->GetKind(), wxITEM_NORMAL);
        EXPECT_EQ(tool->GetId(), c.id);
        EXPECT_EQ(U8(tool->GetLabel()), c.label);
        EXPECT_EQ(tool->GetShortHelp(), "");
        EXPECT_TRUE(tool->GetBitmapBundle().IsSameAs(frame->m_icons[static_cast<std::size_t>(c.bundle)]));
        EXPECT_FALSE(tool->GetDisabledBitmapBundle().IsOk());
        EXPECT_EQ(bar->GetToolEnabled(c.id), c.enabled);
        break;
      case ToolCase::Separator:
        EXPECT_EQ(tool->GetKind(), wxITEM_SEPARATOR);
        break;
      case ToolCase::Control:
        EXPECT_GE(tool->GetKind(), kControl);
        EXPECT_EQ(tool->GetLabel(), "");
        ASSERT_NE(tool->GetWindow(), nullptr);
        EXPECT_EQ(tool->GetWindow()->IsEnabled(), c.enabled);
        break;
    }
  }
  // Position 2 holds the static text that sits before the choice.
  auto* label = dynamic_cast<wxStaticText*>(bar->FindToolByIndex(2)->GetWindow());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(U8(label->GetLabel()), "  代理模式: ");
  EXPECT_EQ(label->GetName(), "staticText");
  EXPECT_EQ(label->GetBackgroundColour(), wxColour(255, 255, 255));

  wxChoice* choice = frame->m_modeChoice;
  EXPECT_EQ(bar->FindToolByIndex(3)->GetWindow(), choice);
  EXPECT_EQ(choice->GetId(), ID_MODE_CHOICE);
  EXPECT_EQ(choice->GetName(), "choice");
  ASSERT_EQ(choice->GetCount(), 2u);
  EXPECT_EQ(U8(choice->GetString(0)), "全局模式");
  EXPECT_EQ(U8(choice->GetString(1)), "直连模式");
  EXPECT_EQ(choice->GetSelection(), 0);
  // The width is 100 device-independent pixels, so the expected value scales with the display.
  EXPECT_EQ(choice->GetSize().GetWidth(), frame->FromDIP(100));
}

// Records what the placeholders hand to the toolkit's log.
class LogRecorder : public wxLog {
 public:
  // Becomes the active log target on construction and hands that role back to the previous target
  // on destruction, so each recorder catches only what is logged while it lives.
  LogRecorder() : previous_(wxLog::SetActiveTarget(this)) {}
  ~LogRecorder() override { wxLog::SetActiveTarget(previous_); }
  std::vector<std::pair<wxLogLevel, std::string>> lines;

 protected:
  // Records the level and the message text as passed to the log, before any formatting.
  void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override {
    lines.emplace_back(level, U8(text));
  }

 private:
  wxLog* previous_;
};

// Sends a menu command through the frame's own event handling. value goes into the event's
// integer, which ID_SHOW_LOG reads: in the cases below, 0 gives the hidden text, while 1 and the
// default -1 give the shown text.
void SendCommand(MyFrame* frame, int id, int value = -1) {
  wxCommandEvent command(wxEVT_MENU, id);
  command.SetInt(value);
  command.SetEventObject(frame);
  frame->ProcessWindowEvent(command);
}

// Each placeholder command must log exactly one line at message level with its fixed text, and it
// must neither open a box nor save the config.
TEST(FrameCommands, PlaceholdersLogTheirTextOnly) {
  PanelWindow window;
  struct Case {
    int id;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {ID_IMPORT_CONFIG, -1, "导入规则配置"}, {ID_EXPORT_CONFIG, -1, "导出规则配置"},
      {ID_SHOW_LOG, -1, "日志面板已显示"},    {ID_SHOW_LOG, 1, "日志面板已显示"},
      {ID_SHOW_LOG, 0, "日志面板已隐藏"},     {ID_USER_GUIDE, -1, "打开使用指南"},
      {ID_COMMON_QUESTIONS, -1, "打开常见问题"},
  };
  // One driver spans the whole loop, so a box from any case would show up in the final check.
  DialogDriver dialogs;
  for (const auto& c : cases) {
    // A new recorder per case means log.lines holds that command's output only.
    LogRecorder log;
    SendCommand(window.frame, c.id, c.value);
    ASSERT_EQ(log.lines.size(), 1u) << c.text;
    EXPECT_EQ(log.lines[0].first, wxLOG_Message);
    EXPECT_EQ(log.lines[0].second, c.text);
  }
  EXPECT_TRUE(dialogs.boxes().empty());
  EXPECT_FALSE(window.SavedSinceStart());
}

// Each Help entry must show exactly one box with only an OK button and an information icon; the
// mask drops every other style bit before comparing.
TEST(FrameCommands, InformationBoxesOfTheHelpMenu) {
  PanelWindow window;
  struct Case {
    int id;
    const char* text;
    const char* caption;
  };
  const Case cases[] = {{ID_CHECK_UPDATE, "暂无更新", "检查更新"},
                        {ID_AIRPORT_RECOMMEND, "广告招租", "机场推广"},
                        {ID_VPS_RECOMMEND, "广告招租", "VPS 推荐"}};
  for (const auto& c : cases) {
    DialogDriver dialogs;
    SendCommand(window.frame, c.id);
    const auto boxes = dialogs.boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.caption;
    EXPECT_EQ(boxes[0].message, c.text);
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].style & (wxOK | wxCANCEL | wxYES_NO | wxICON_MASK), wxOK | wxICON_INFORMATION);
  }
  EXPECT_EQ(window.store().mode, RoutingMode::Direct);
  EXPECT_FALSE(window.SavedSinceStart());
}

// The menu radio items and the toolbar choice mirror each other. Picking a menu mode sets the
// choice selection and the store, picking in the choice checks the matching radio item, and each
// route shows one box with its own message.
TEST(FrameCommands, RoutingModeHandlersSetTheStoreAndTheOtherControl) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  {
    DialogDriver dialogs;
    SendCommand(frame, ID_MODE_DIRECT);
    ASSERT_EQ(dialogs.boxes().size(), 1u);
    EXPECT_EQ(dialogs.boxes()[0].message, "直连模式");
    EXPECT_EQ(dialogs.boxes()[0].caption, "代理模式");
    EXPECT_EQ(frame->m_modeChoice->GetSelection(), 1);
    EXPECT_EQ(window.store().mode, RoutingMode::Direct);
  }
  {
    DialogDriver dialogs;
    SendCommand(frame, ID_MODE_GLOBAL);
    ASSERT_EQ(dialogs.boxes().size(), 1u);
    EXPECT_EQ(dialogs.boxes()[0].message, "全局模式");
    EXPECT_EQ(frame->m_modeChoice->GetSelection(), 0);
    EXPECT_EQ(window.store().mode, RoutingMode::Global);
  }
  {
    DialogDriver dialogs;
    // The choice starts disabled, so it is enabled here before Choose acts on it.
    frame->m_modeChoice->Enable(true);
    testsupport::Choose(frame->m_modeChoice, "直连模式");
    ASSERT_EQ(dialogs.boxes().size(), 1u);
    EXPECT_EQ(dialogs.boxes()[0].message, "代理模式切换为: 直连模式");
    EXPECT_EQ(dialogs.boxes()[0].caption, "代理模式");
    EXPECT_TRUE(frame->m_directModeItem->IsChecked());
    EXPECT_FALSE(frame->m_globalModeItem->IsChecked());
    EXPECT_EQ(window.store().mode, RoutingMode::Direct);
  }
  {
    DialogDriver dialogs;
    testsupport::Choose(frame->m_modeChoice, "全局模式");
    ASSERT_EQ(dialogs.boxes().size(), 1u);
    EXPECT_EQ(dialogs.boxes()[0].message, "代理模式切换为: 全局模式");
    EXPECT_TRUE(frame->m_globalModeItem->IsChecked());
    EXPECT_EQ(window.store().mode, RoutingMode::Global);
  }
  // The routing mode lives in memory only; the selected server is untouched.
  EXPECT_EQ(window.store().selected_index, -1);
  EXPECT_FALSE(window.SavedSinceStart());
}

// The tick is shown by giving the item icon 4 and removed by clearing its bitmap. MarkSaved resets
// the saved marker so that the second toggle's save can be seen on its own.
TEST(FrameCommands, StartHiddenTogglesTheTickAndTheSavedFlag) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  const bool shown = frame->IsShown();
  SendCommand(frame, ID_START_MINIMIZED);
  EXPECT_TRUE(frame->m_startMinimizedItem->GetBitmapBundle().IsSameAs(frame->m_icons[4]));
  EXPECT_TRUE(window.store().program_config.gui_config().start_minimized());
  EXPECT_TRUE(window.Saved().gui_config().start_minimized());
  window.MarkSaved();

  SendCommand(frame, ID_START_MINIMIZED);
  EXPECT_FALSE(frame->m_startMinimizedItem->GetBitmapBundle().IsOk());
  EXPECT_FALSE(window.store().program_config.gui_config().start_minimized());
  EXPECT_TRUE(window.SavedSinceStart());
  EXPECT_TRUE(window.Saved().has_gui_config());
  EXPECT_FALSE(window.Saved().gui_config().start_minimized());
  EXPECT_EQ(frame->IsShown(), shown) << "the window is neither shown nor hidden by it";
}

// The sequence on, on, off, off, on checks both transitions and a repeated call in each state.
// Edit and Delete are driven opposite to Move Up and Move Down, so the two methods cannot mask
// each other.
TEST(FrameCommands, EnableOperationsSetItemsToolsAndBitmapsIdempotently) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  wxAuiToolBar* bar = frame->m_toolBar;
  // ToolIcon gives the m_icons index a tool currently shows: enabled tools show 9, 11, 13 and 15,
  // and disabled ones show the grey 10, 12, 14 and 16.
  auto icon_of = [&](int id) { return window.ToolIcon(id); };
  for (bool on : {true, true, false, false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    frame->EnableEditDelete(on);
    EXPECT_EQ(frame->m_editItem->IsEnabled(), on);
    EXPECT_EQ(frame->m_deleteItem->IsEnabled(), on);
    EXPECT_EQ(bar->GetToolEnabled(ID_EDIT_PROXY), on);
    EXPECT_EQ(bar->GetToolEnabled(ID_DELETE_PROXY), on);
    EXPECT_EQ(icon_of(ID_EDIT_PROXY), on ? 9 : 10);
    EXPECT_EQ(icon_of(ID_DELETE_PROXY), on ? 11 : 12);

    frame->EnableMoveUpDown(!on);
    EXPECT_EQ(frame->m_moveUpItem->IsEnabled(), !on);
    EXPECT_EQ(frame->m_moveDownItem->IsEnabled(), !on);
    EXPECT_EQ(bar->GetToolEnabled(ID_MOVE_UP), !on);
    EXPECT_EQ(bar->GetToolEnabled(ID_MOVE_DOWN), !on);
    EXPECT_EQ(icon_of(ID_MOVE_UP), !on ? 13 : 14);
    EXPECT_EQ(icon_of(ID_MOVE_DOWN), !on ? 15 : 16);
  }
  // The Edit menu's own icons never change.
  EXPECT_TRUE(frame->m_editItem->GetBitmapBundle().IsSameAs(frame->m_icons[9]));
  EXPECT_TRUE(frame->m_moveDownItem->GetBitmapBundle().IsSameAs(frame->m_icons[15]));
}

// With three servers loaded, each command must reach the server list exactly once, whichever route
// it comes by.
TEST(FrameCommands, ServerCommandsReachTheServerListOnce) {
  PanelWindow window(testsupport::ThreeServers());
  MyFrame* frame = window.frame;
  {
    // Add opens the editor once, from the menu and from the tool alike.
    DialogDriver dialogs;
    SendCommand(frame, ID_ADD_PROXY);
    EXPECT_EQ(dialogs.editors_shown(), 1);
    EXPECT_TRUE(window.ClickTool(ID_ADD_PROXY));
    EXPECT_EQ(dialogs.editors_shown(), 2);
  }
  // Row 1 is selected and the loop is pumped so that the selection events reach the frame before
  // the row commands are sent.
  window.Select(1);
  testsupport::PumpFor(std::chrono::milliseconds(50));
  {
    // Delete asks its question once; "no" keeps the row.
    DialogDriver dialogs;
    dialogs.question_answer = wxID_NO;
    SendCommand(frame, ID_DELETE_PROXY);
    ASSERT_EQ(dialogs.boxes().size(), 1u);
    EXPECT_EQ(dialogs.boxes()[0].message, "Are you sure to delete this proxy?");
    EXPECT_EQ(window.Rows(), 3);
  }
  {
    DialogDriver dialogs;
    // Row 1 holds beta: moving down takes it to row 2 and moving up brings it back, with no box
    // shown.
    SendCommand(frame, ID_MOVE_DOWN);
    EXPECT_EQ(window.Cell(2, 0), "beta");
    SendCommand(frame, ID_MOVE_UP);
    EXPECT_EQ(window.Cell(1, 0), "beta");
    EXPECT_TRUE(dialogs.boxes().empty());
  }
}

// The notification-area owner provides a place for the taskbar icon through which a hidden window
// can be shown again.
TEST(FrameCommands, VetoableCloseHidesAndAForcedCloseDestroys) {
  // Hidden, the window comes back through the notification area.
  testsupport::NotificationAreaOwner tray;
  ASSERT_TRUE(wxTaskBarIcon::IsAvailable());
  testsupport::TempDir dir;
  ConfigHolder store(dir.path());
  auto* frame = new MyFrame("Quillmere Beta v0.0.2", wxSize(800, 600), &store);
  frame->Show();
  testsupport::PumpUntil([&] { return frame->IsShownOnScreen(); });
  // Let the window manager map it first, as it is when a user closes it.
  testsupport::PumpFor(std::chrono::milliseconds(300));
  // A vetoable close reports success but only hides the frame, which is then neither shown nor
  // queued for destruction.
  EXPECT_TRUE(frame->Close(false));
  EXPECT_FALSE(frame->IsShown()) << "right after the close";
  testsupport::PumpFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(frame->IsShown());
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(frame));

  // The weak reference turns null once the frame is deleted, and the pump waits up to three
  // seconds for that.
  wxWeakRef<MyFrame> alive(frame);
  frame->Close(true);
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(frame));
  testsupport::PumpUntil([&] { return !alive; }, std::chrono::milliseconds(3000));
  EXPECT_FALSE(alive) << "a close that cannot be vetoed destroys the window";
}

}  // namespace

// The menu bar's four menus and the binding of their commands.
#include <wx/msgdlg.h>

#include "config/config_holder.h"
#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"
#include "gui_wx/main_frame/svg_icons.h"

namespace {

// Decodes the UTF-8 literals below.
wxString U8(const char* text) { return wxString::FromUTF8(text); }

// Makes an item with its icon (if any) and appends it; icons have to be set
// before the item joins the menu.
wxMenuItem* AppendItem(wxMenu* menu, int id, const char* label, const wxBitmapBundle& icon = wxBitmapBundle(),
                       wxItemKind kind = wxITEM_NORMAL) {
  // The help string is empty. A label may carry an accelerator after a tab, as in "\tCtrl+I".
  auto* item = new wxMenuItem(menu, id, U8(label), wxEmptyString, kind);
  // A default-constructed bundle is not OK, so items made without an icon get no bitmap.
  if (icon.IsOk()) item->SetBitmap(icon);
  menu->Append(item);
  return item;
}

// Returns a 16 x 16 icon with "currentColor" replaced by black.
wxBitmapBundle BlackSvgIcon(int index) { return GetSvgIcon(index, wxSize(16, 16), *wxBLACK); }

}  // namespace

// Builds the File menu and appends it to m_menuBar, so the menus appear in the order the Create
// methods are called. Import, export and preferences start disabled. The autostart and
// start-minimized items are kept in members so that their tick icons can be changed later.
void MyFrame::CreateFileMenu() {
  auto* menu = new wxMenu;
  AppendItem(menu, ID_IMPORT_CONFIG, "导入服务器配置(&I)\tCtrl+I", m_icons[0])->Enable(false);
  AppendItem(menu, ID_EXPORT_CONFIG, "导出服务器配置(&E)\tCtrl+E", m_icons[1])->Enable(false);
  menu->AppendSeparator();
  // Created without an icon; SetAutoStart and OnStartMinimized later set m_icons[4] on it as the
  // tick.
  m_autoStartItem = AppendItem(menu, ID_AUTO_START, "开机启动(&B)");
  m_startMinimizedItem = AppendItem(menu, ID_START_MINIMIZED, "最小化启动(&M)");
  AppendItem(menu, wxID_PREFERENCES, "首选项(&P)\tCtrl+P", m_icons[2])->Enable(false);
  menu->AppendSeparator();
  AppendItem(menu, wxID_EXIT, "退出(&X)\tAlt+F4", m_icons[3]);
  m_menuBar->Append(menu, U8("文件(&F)"));
  BindFileMenuEvents();
}

// Edit, delete, move up and move down start disabled. EnableEditDelete and EnableMoveUpDown turn
// them on together with the matching toolbar tools. The icons here are the enabled ones (9, 11,
// 13, 15).
void MyFrame::CreateEditMenu() {
  auto* menu = new wxMenu;
  AppendItem(menu, ID_ADD_PROXY, "添加服务器(&A)\tCtrl+A", m_icons[8]);
  m_editItem = AppendItem(menu, ID_EDIT_PROXY, "编辑服务器(&E)\tCtrl+E", m_icons[9]);
  m_deleteItem = AppendItem(menu, ID_DELETE_PROXY, "删除服务器(&D)\tDel", m_icons[11]);
  menu->AppendSeparator();
  m_moveUpItem = AppendItem(menu, ID_MOVE_UP, "上移(&U)\tCtrl+U", m_icons[13]);
  m_moveDownItem = AppendItem(menu, ID_MOVE_DOWN, "下移(&D)\tCtrl+D", m_icons[15]);
  m_editItem->Enable(false);
  m_deleteItem->Enable(false);
  m_moveUpItem->Enable(false);
  m_moveDownItem->Enable(false);
  m_menuBar->Append(menu, U8("编辑(&E)"));
  BindEditMenuEvents();
}

void MyFrame::CreateViewMenu() {
  auto* menu = new wxMenu;
  AppendItem(menu, ID_SHOW_LOG, "显示日志(&L)\tF8", BlackSvgIcon(kSvgLog))->Enable(false);

  auto* modes = new wxMenu;
  // Consecutive radio items form one group, so checking one unchecks the others. Rule and direct
  // start disabled, and global starts checked, matching the toolbar choice's selection 0.
  m_globalModeItem = AppendItem(modes, ID_MODE_GLOBAL, "全局模式(&G)", wxBitmapBundle(), wxITEM_RADIO);
  m_ruleModeItem = AppendItem(modes, ID_MODE_RULE, "规则模式(&R)", wxBitmapBundle(), wxITEM_RADIO);
  m_ruleModeItem->Enable(false);
  m_directModeItem = AppendItem(modes, ID_MODE_DIRECT, "直连模式(&D)", wxBitmapBundle(), wxITEM_RADIO);
  m_directModeItem->Enable(false);
  m_globalModeItem->Check(true);
  menu->AppendSubMenu(modes, U8("代理模式(&M)"));

  m_menuBar->Append(menu, U8("视图(&V)"));
  BindViewMenuEvents();
}

void MyFrame::CreateHelpMenu() {
  auto* menu = new wxMenu;
  AppendItem(menu, ID_USER_GUIDE, "使用指南(&G)\tF1", BlackSvgIcon(kSvgQuestion))->Enable(false);
  AppendItem(menu, ID_COMMON_QUESTIONS, "常见问题(&Q)", BlackSvgIcon(kSvgChat))->Enable(false);
  AppendItem(menu, ID_CHECK_UPDATE, "检查更新(&U)", BlackSvgIcon(kSvgPhoneUpdate));
  menu->AppendSeparator();
  AppendItem(menu, ID_AIRPORT_RECOMMEND, "机场推荐(&P)", BlackSvgIcon(kSvgPlane));
  AppendItem(menu, ID_VPS_RECOMMEND, "VPS推荐(&V)", BlackSvgIcon(kSvgLaptop));
  menu->AppendSeparator();
  AppendItem(menu, wxID_ABOUT, "关于(&A)", m_icons[17]);
  m_menuBar->Append(menu, U8("帮助(&H)"));
  BindHelpMenuEvents();
}

// Binding on the frame by id routes these menu commands to the frame's handlers.
void MyFrame::BindFileMenuEvents() {
  Bind(wxEVT_MENU, &MyFrame::OnImportConfig, this, ID_IMPORT_CONFIG);
  Bind(wxEVT_MENU, &MyFrame::OnExportConfig, this, ID_EXPORT_CONFIG);
  Bind(wxEVT_MENU, &MyFrame::OnAutoStart, this, ID_AUTO_START);
  Bind(wxEVT_MENU, &MyFrame::OnStartMinimized, this, ID_START_MINIMIZED);
  Bind(wxEVT_MENU, &MyFrame::OnExit, this, wxID_EXIT);
}

void MyFrame::BindEditMenuEvents() {
  Bind(wxEVT_MENU, &MyFrame::OnAddServer, this, ID_ADD_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnEditServer, this, ID_EDIT_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnDeleteServer, this, ID_DELETE_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnMoveUp, this, ID_MOVE_UP);
  Bind(wxEVT_MENU, &MyFrame::OnMoveDown, this, ID_MOVE_DOWN);
}

void MyFrame::BindViewMenuEvents() {
  Bind(wxEVT_MENU, &MyFrame::OnToggleLogPanel, this, ID_SHOW_LOG);
  // A mode radio item shows a box, moves the toolbar choice to the index OnModeChanged uses (0
  // global, 1 direct), then stores the mode under the config mutex. SetSelection sends no choice
  // event, so OnModeChanged does not run again. The lock is taken last, after the box has closed.
  Bind(
      wxEVT_MENU,
      [this](wxCommandEvent&) {
        wxMessageBox(U8("全局模式"), U8("代理模式"), wxOK | wxICON_INFORMATION, nullptr);
        m_modeChoice->SetSelection(0);
        std::lock_guard<std::mutex> lock(m_config->mutex);
        m_config->mode = RoutingMode::Global;
      },
      ID_MODE_GLOBAL);
  Bind(
      wxEVT_MENU,
      [this](wxCommandEvent&) {
        wxMessageBox(U8("直连模式"), U8("代理模式"), wxOK | wxICON_INFORMATION, nullptr);
        m_modeChoice->SetSelection(1);
        std::lock_guard<std::mutex> lock(m_config->mutex);
        m_config->mode = RoutingMode::Direct;
      },
      ID_MODE_DIRECT);
}

// wxID_ABOUT is also the id of the toolbar's about tool, which is bound to OnAbout as well.
void MyFrame::BindHelpMenuEvents() {
  Bind(wxEVT_MENU, &MyFrame::OnUserGuide, this, ID_USER_GUIDE);
  Bind(wxEVT_MENU, &MyFrame::OnCommonQuestions, this, ID_COMMON_QUESTIONS);
  Bind(wxEVT_MENU, &MyFrame::OnCheckUpdate, this, ID_CHECK_UPDATE);
  Bind(wxEVT_MENU, &MyFrame::OnAirportRecommend, this, ID_AIRPORT_RECOMMEND);
  Bind(wxEVT_MENU, &MyFrame::OnVpsRecommend, this, ID_VPS_RECOMMEND);
  Bind(wxEVT_MENU, &MyFrame::OnAbout, this, wxID_ABOUT);
}

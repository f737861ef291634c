// The main toolbar and the binding of its commands.
#include <wx/stattext.h>

#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"

namespace {

wxString U8(const char* text) { return wxString::FromUTF8(text); }

}  // namespace

void MyFrame::CreateMainToolBar() {
  // Each tool shows its text label beside its icon in a horizontal layout, with 16 x 16 bitmaps.
  m_toolBar = new wxAuiToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxAUI_TB_TEXT | wxAUI_TB_HORZ_LAYOUT);
  m_toolBar->SetToolBitmapSize(wxSize(16, 16));

  m_toolBar->AddTool(ID_TOGGLE_PROXY, U8("启动"), m_icons[6], wxEmptyString, wxITEM_NORMAL);
  // The start/stop tool starts disabled, showing m_icons[6].
  m_toolBar->EnableTool(ID_TOGGLE_PROXY, false);

  m_toolBar->AddSeparator();

  auto* label = new wxStaticText(m_toolBar, wxID_ANY, U8("  代理模式: "), wxDefaultPosition, wxDefaultSize, 0,
                                 "staticText");
  label->SetBackgroundColour(wxColour(255, 255, 255));
  // An embedded control must be a child of the toolbar before AddControl places it.
  m_toolBar->AddControl(label, wxEmptyString);

  wxArrayString modes;
  modes.Add(U8("全局模式"));
  modes.Add(U8("直连模式"));
  // The order of the items fixes the index meaning used by OnModeChanged and the View menu: 0 is
  // global, 1 is direct. FromDIP scales the 100-pixel width, and -1 keeps the default height. The
  // choice starts disabled.
  m_modeChoice = new wxChoice(m_toolBar, ID_MODE_CHOICE, wxDefaultPosition, FromDIP(wxSize(100, -1)), modes, 0,
                              wxDefaultValidator, "choice");
  m_modeChoice->SetSelection(0);
  m_toolBar->AddControl(m_modeChoice, wxEmptyString);
  m_modeChoice->Enable(false);

  m_toolBar->AddSeparator();

  m_toolBar->AddTool(ID_ADD_PROXY, U8("添加"), m_icons[8], wxEmptyString, wxITEM_NORMAL);
  // These tools start disabled with their disabled icons (10, 12, 14, 16), the same state
  // EnableEditDelete(false) and EnableMoveUpDown(false) produce.
  m_toolBar->AddTool(ID_EDIT_PROXY, U8("编辑"), m_icons[10], wxEmptyString, wxITEM_NORMAL);
  m_toolBar->EnableTool(ID_EDIT_PROXY, false);
  m_toolBar->AddTool(ID_DELETE_PROXY, U8("删除"), m_icons[12], wxEmptyString, wxITEM_NORMAL);
  m_toolBar->EnableTool(ID_DELETE_PROXY, false);
  m_toolBar->AddTool(ID_MOVE_UP, U8("上移"), m_icons[14], wxEmptyString, wxITEM_NORMAL);
  m_toolBar->EnableTool(ID_MOVE_UP, false);
  m_toolBar->AddTool(ID_MOVE_DOWN, U8("下移"), m_icons[16], wxEmptyString, wxITEM_NORMAL);
  m_toolBar->EnableTool(ID_MOVE_DOWN, false);

  m_toolBar->AddSeparator();

  m_toolBar->AddTool(wxID_ABOUT, U8("关于"), m_icons[17], wxEmptyString, wxITEM_NORMAL);

  // Realize must come after all tools and controls are added, so that the toolbar lays them out.
  m_toolBar->Realize();
  BindToolBarEvents();
}

void MyFrame::BindToolBarEvents() {
  // Tools send wxEVT_MENU with their own id, while the mode choice sends wxEVT_CHOICE with
  // ID_MODE_CHOICE.
  Bind(wxEVT_MENU, &MyFrame::OnToggleProxy, this, ID_TOGGLE_PROXY);
  Bind(wxEVT_CHOICE, &MyFrame::OnModeChanged, this, ID_MODE_CHOICE);
  Bind(wxEVT_MENU, &MyFrame::OnAddServer, this, ID_ADD_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnEditServer, this, ID_EDIT_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnDeleteServer, this, ID_DELETE_PROXY);
  Bind(wxEVT_MENU, &MyFrame::OnMoveUp, this, ID_MOVE_UP);
  Bind(wxEVT_MENU, &MyFrame::OnMoveDown, this, ID_MOVE_DOWN);
  Bind(wxEVT_MENU, &MyFrame::OnAbout, this, wxID_ABOUT);
}

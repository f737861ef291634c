// The main window's command handlers and the enabling of the Edit commands.
#include <wx/app.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include "config/config_holder.h"
#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"
#include "gui_wx/proxy_panel.h"
#include "platform/gui/menu_icons.h"
#include "platform/gui/notification_area.h"

namespace {

// Narrow literals here are UTF-8, so they are decoded with FromUTF8 and not with the locale.
wxString U8(const char* text) { return wxString::FromUTF8(text); }

// Shows a modal information box with no parent window.
void InfoBox(const char* text, const char* caption) {
  wxMessageBox(U8(text), U8(caption), wxOK | wxICON_INFORMATION, nullptr);
}

}  // namespace

// Toggles the stored flag, shows m_icons[4] as the tick when it is on or an empty bundle to clear
// it, and saves at once.
void MyFrame::OnStartMinimized(wxCommandEvent&) {
  const bool on = !m_config->program_config.gui_config().start_minimized();
  SetMenuItemIcon(m_startMinimizedItem, on ? m_icons[4] : wxBitmapBundle());
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->program_config.mutable_gui_config()->set_start_minimized(on);
  }
  m_config->SaveProgramConfig();
}

// Index 0 of the toolbar choice is global mode and 1 is direct mode, the order CreateMainToolBar
// adds them in. The matching radio item in the View menu is checked so that the menu and the
// choice agree. Each lock_guard lives only inside its branch, so the mutex is free again before
// the message box is shown.
void MyFrame::OnModeChanged(wxCommandEvent&) {
  const int selection = m_modeChoice->GetSelection();
  wxString name;
  if (selection == 0) {
    name = U8("全局模式");
    m_globalModeItem->Check(true);
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->mode = RoutingMode::Global;
  } else if (selection == 1) {
    name = U8("直连模式");
    m_directModeItem->Check(true);
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->mode = RoutingMode::Direct;
  }
  wxMessageBox(wxString::Format(U8("代理模式切换为: %s"), name), U8("代理模式"), wxOK | wxICON_INFORMATION, nullptr);
}

void MyFrame::OnCheckUpdate(wxCommandEvent&) { InfoBox("暂无更新", "检查更新"); }
void MyFrame::OnAirportRecommend(wxCommandEvent&) { InfoBox("广告招租", "机场推广"); }
void MyFrame::OnVpsRecommend(wxCommandEvent&) { InfoBox("广告招租", "VPS 推荐"); }

void MyFrame::OnImportConfig(wxCommandEvent&) { wxLogMessage("%s", U8("导入规则配置")); }
void MyFrame::OnExportConfig(wxCommandEvent&) { wxLogMessage("%s", U8("导出规则配置")); }
// event.GetInt() carries the check state: non-zero means shown.
void MyFrame::OnToggleLogPanel(wxCommandEvent& event) {
  wxLogMessage(U8("日志面板已%s"), event.GetInt() != 0 ? U8("显示") : U8("隐藏"));
}
void MyFrame::OnUserGuide(wxCommandEvent&) { wxLogMessage("%s", U8("打开使用指南")); }
void MyFrame::OnCommonQuestions(wxCommandEvent&) { wxLogMessage("%s", U8("打开常见问题")); }

// The Edit commands forward to the proxy panel, which owns the list and its selection.
void MyFrame::OnAddServer(wxCommandEvent& event) { m_proxyPanel->OnAddProxy(event); }
void MyFrame::OnEditServer(wxCommandEvent& event) { m_proxyPanel->OnEditProxy(event); }
void MyFrame::OnDeleteServer(wxCommandEvent& event) { m_proxyPanel->OnDeleteProxy(event); }
void MyFrame::OnMoveUp(wxCommandEvent& event) { m_proxyPanel->OnMoveUp(event); }
void MyFrame::OnMoveDown(wxCommandEvent& event) { m_proxyPanel->OnMoveDown(event); }
void MyFrame::OnToggleProxy(wxCommandEvent&) { m_proxyPanel->ToggleProxy(); }

// Enables or disables the menu items and the toolbar tools together. Each tool swaps between an
// icon pair, the first for enabled and the second for disabled: with on=false, edit gets 10 and
// delete gets 12, the same icons CreateMainToolBar starts with.
void MyFrame::EnableEditDelete(bool on) {
  m_editItem->Enable(on);
  m_deleteItem->Enable(on);
  m_toolBar->EnableTool(ID_EDIT_PROXY, on);
  m_toolBar->SetToolBitmap(ID_EDIT_PROXY, m_icons[on ? 9 : 10]);
  m_toolBar->EnableTool(ID_DELETE_PROXY, on);
  m_toolBar->SetToolBitmap(ID_DELETE_PROXY, m_icons[on ? 11 : 12]);
}

// Uses the same icon pairing as EnableEditDelete: 13/14 for move up and 15/16 for move down.
void MyFrame::EnableMoveUpDown(bool on) {
  m_moveUpItem->Enable(on);
  m_moveDownItem->Enable(on);
  m_toolBar->SetToolBitmap(ID_MOVE_UP, m_icons[on ? 13 : 14]);
  m_toolBar->EnableTool(ID_MOVE_UP, on);
  m_toolBar->SetToolBitmap(ID_MOVE_DOWN, m_icons[on ? 15 : 16]);
  m_toolBar->EnableTool(ID_MOVE_DOWN, on);
}

void MyFrame::OnExit(wxCommandEvent&) { wxExit(); }

// A close that can be vetoed only hides the window to the notification area, because returning
// without Skip keeps the frame alive. The frame is destroyed only when the close cannot be vetoed.
void MyFrame::OnClose(wxCloseEvent& event) {
  if (event.CanVeto()) {
    HideToNotificationArea(this);
    return;
  }
  Destroy();
}

/*
 * Handles the notification-area icon: a popup menu with restore and exit commands, and a
 * double-click that brings back the main window. Restore and double-click act on m_frame and do
 * nothing while it is null. Exit removes the icon, schedules this object's deletion and leaves the
 * main loop.
 */
#include "gui_wx/my_taskbar_icon.h"

#include <wx/app.h>

#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(ID_TRAY_RESTORE, wxString::FromUTF8("恢复窗口"), wxEmptyString, wxITEM_NORMAL);
  menu->Append(ID_TRAY_EXIT, wxString::FromUTF8("退出"), wxEmptyString, wxITEM_NORMAL);
  return menu;
}

void MyTaskBarIcon::OnMenuRestore(wxCommandEvent&) {
  if (!m_frame) return;
  m_frame->Show(true);
  m_frame->Restore();
}

void MyTaskBarIcon::OnMenuExit(wxCommandEvent&) {
  RemoveIcon();
  // Deferred: the menu that sent this command still runs on this object.
  wxTheApp->ScheduleForDestruction(this);
  wxTheApp->ExitMainLoop();
}

void MyTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&) {
  if (!m_frame) return;
  m_frame->Show(true);
  m_frame->Restore();
  // Unlike the menu's restore command, a double-click also raises the window and gives it focus.
  m_frame->Raise();
  m_frame->SetFocus();
}

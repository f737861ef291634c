#pragma once

#include <wx/menu.h>
#include <wx/taskbar.h>

class MyFrame;

// The program's icon in the notification area, with its restore/exit menu.
class MyTaskBarIcon : public wxTaskBarIcon {
 public:
  MyTaskBarIcon() = default;
  ~MyTaskBarIcon() override = default;

  // A new menu on each request; the toolkit shows and deletes it.
  wxMenu* CreatePopupMenu() override;

  void OnMenuRestore(wxCommandEvent& event);
  void OnMenuExit(wxCommandEvent& event);
  void OnLeftButtonDClick(wxTaskBarIconEvent& event);

  MyFrame* m_frame = nullptr;
};

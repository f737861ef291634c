/*
 * Starts the program. It refuses to run a second copy, then sets up logging and the shared
 * configuration store. It builds the main window and the notification-area icon and centres the
 * window on its display. Depending on the saved start-minimized flag, the window is either shown
 * or hidden to the notification area. Last, it starts the listener thread, which runs the window's
 * proxy server.
 */
#include "gui_wx/main_frame/my_app.h"

#include <exception>
#include <thread>
#include <typeinfo>

#include <google/protobuf/stubs/common.h>
#include <spdlog/spdlog.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/msgout.h>

#include "config/config_holder.h"
#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/logging.h"
#include "gui_wx/main_frame/my_frame.h"
#include "gui_wx/main_frame/svg_icons.h"
#include "gui_wx/my_taskbar_icon.h"
#include "platform/gui/dpi_awareness.h"
#include "platform/gui/icon_resource.h"
#include "platform/gui/menu_icons.h"
#include "platform/gui/notification_area.h"

namespace {

constexpr const char* kIconResource = "IDI_ICON1";
constexpr const char* kTrayTooltip = "wxWidgets App";

}  // namespace

bool MyApp::OnInit() {
  RequestPerMonitorDpiAwareness();
  ShowMenuIcons();

  m_instanceChecker = new wxSingleInstanceChecker;
  // A lock that cannot be made counts as no other instance.
  if (m_instanceChecker->Create(kInstanceLockName) && m_instanceChecker->IsAnotherRunning()) {
    wxMessageBox(wxString::FromUTF8("程序已经在运行中"), wxString::FromUTF8("警告"), wxOK | wxICON_INFORMATION,
                 nullptr);
    // Returning false ends the program before logging, the store or any window exist.
    return false;
  }

  GOOGLE_PROTOBUF_VERIFY_VERSION;

  InitLogging();

  // One store is shared through this pointer by the window, its tester and the listener.
  auto* config = new ConfigHolder();

  m_frame = new MyFrame("Quillmere Beta v0.0.2", wxSize(800, 600), config);

  auto* tray = new MyTaskBarIcon();
  tray->Bind(wxEVT_TASKBAR_LEFT_DCLICK, &MyTaskBarIcon::OnLeftButtonDClick, tray);
  tray->Bind(wxEVT_MENU, &MyTaskBarIcon::OnMenuRestore, tray, ID_TRAY_RESTORE);
  tray->Bind(wxEVT_MENU, &MyTaskBarIcon::OnMenuExit, tray, ID_TRAY_EXIT);
  m_taskBarIcon = tray;
  // The icon's handlers use this pointer to restore the window or to exit.
  m_taskBarIcon->m_frame = m_frame;

  if (auto icons = LoadIconResource(kIconResource)) m_frame->SetIcons(*icons);

  SetupTrayIcon();

  int display_index = wxDisplay::GetFromWindow(m_frame);
  // When the window is on no display, the first display's client area is used.
  if (display_index == wxNOT_FOUND) display_index = 0;
  const wxRect area = wxDisplay(static_cast<unsigned>(display_index)).GetClientArea();
  const wxSize outer = m_frame->GetSize();
  m_frame->Move(area.x + (area.width - outer.x) / 2, area.y + (area.height - outer.y) / 2);
  m_frame->Centre(wxBOTH | wxCENTRE_ON_SCREEN);

  bool start_minimized = false;
  {
    // The store's mutex guards program_config.
    std::lock_guard<std::mutex> lock(config->mutex);
    start_minimized = config->program_config.gui_config().start_minimized();
  }
  if (start_minimized) {
    // m_icons[4] is the tick from the window's icon set; it marks the item as on, and an empty
    // bundle clears the mark.
    SetMenuItemIcon(m_frame->m_startMinimizedItem, m_frame->m_icons[4]);
    HideToNotificationArea(m_frame);
  } else {
    SetMenuItemIcon(m_frame->m_startMinimizedItem, wxBitmapBundle());
    m_frame->Show(true);
  }

  // The window keeps the handle so that it can stop and join the thread
  // before it goes.
  m_frame->m_listenerThread = std::thread(ProxyServerThreadMain, this);

  spdlog::trace("wxWidgets app started");
  return true;
}

void MyApp::OnUnhandledException() {
  wxString what;
  try {
    // Rethrows the exception that is currently being handled, so the catch clauses can learn its
    // type; the type name from typeid is the compiler's own spelling.
    throw;
  } catch (const std::exception& e) {
    what = wxString::Format("exception of type \"%s\": %s", typeid(e).name(), wxString::FromUTF8(e.what()));
  } catch (...) {
    what = "unknown exception";
  }
  wxMessageOutputBest().Printf("Unhandled %s; terminating the application.\n", what);
}

// Uses the built-in icon resource; when it does not load, a 16x16 gear drawn from SVG takes its
// place.
void MyApp::SetupTrayIcon() {
  const wxIcon icon = LoadIconResourceDefaultSize(kIconResource);
  if (icon.IsOk()) {
    m_taskBarIcon->SetIcon(icon, kTrayTooltip);
    return;
  }
  wxIcon gear;
  gear.CopyFromBitmap(GetSvgIcon(kSvgGear, wxDefaultSize, wxNullColour).GetBitmap(wxSize(16, 16)));
  m_taskBarIcon->SetIcon(gear, kTrayTooltip);
}

// Runs on the listener thread and returns only once RunProxyServer's loop has ended.
void ProxyServerThreadMain(MyApp* app) {
  MyFrame* frame = app->m_frame;
  frame->RunProxyServer();
}

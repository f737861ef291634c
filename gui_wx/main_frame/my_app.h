#pragma once

#include <wx/app.h>
#include <wx/snglinst.h>

class MyFrame;
class MyTaskBarIcon;

// Name of the single-instance lock, shared by every copy of the program.
inline constexpr const char* kInstanceLockName = "5c7e2a91-3f4d-4b8e-9a16-d2f08c4b7e35";

// The application: one instance, the logger, the store, the main window,
// the notification-area icon and the listener thread.
class MyApp : public wxApp {
 public:
  ~MyApp() override = default;
  bool OnInit() override;
  // Debian's toolkit build cannot name a standard exception that ends
  // start-up; this reports its text the way the toolkit does elsewhere.
  void OnUnhandledException() override;

  void SetupTrayIcon();

  MyTaskBarIcon* m_taskBarIcon = nullptr;
  MyFrame* m_frame = nullptr;
  wxSingleInstanceChecker* m_instanceChecker = nullptr;
};

wxDECLARE_APP(MyApp);

// Entry of the listener thread: runs the main window's listener.
void ProxyServerThreadMain(MyApp* app);

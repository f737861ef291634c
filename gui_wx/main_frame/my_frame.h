#pragma once

#include <array>
#include <mutex>
#include <thread>

#include <wx/aui/auibar.h>
#include <wx/bmpbndl.h>
#include <wx/choice.h>
#include <wx/colour.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/notebook.h>

namespace asio {
class io_context;
}
class ConfigHolder;
class ConnectivityTester;
class ProxyPanel;

// Number of entries of the window's icon set.
inline constexpr int kFrameIconCount = 18;

// The main window: menus, toolbar, status bar and the server list page.
class MyFrame : public wxFrame {
 public:
  MyFrame(const wxString& title, const wxSize& size, ConfigHolder* config);
  ~MyFrame() override;

  void InitIcons();

  // Menus and toolbar; each builder ends by binding its commands.
  void CreateFileMenu();
  void CreateEditMenu();
  void CreateViewMenu();
  void CreateHelpMenu();
  void CreateMainToolBar();
  void BindFileMenuEvents();
  void BindEditMenuEvents();
  void BindViewMenuEvents();
  void BindHelpMenuEvents();
  void BindToolBarEvents();

  // Brings the autostart entry, the File item's tick and the saved flag to `on`.
  void SetAutoStart(bool on);
  // Called by the server list; neither redraws the toolbar.
  void EnableEditDelete(bool on);
  void EnableMoveUpDown(bool on);

  void OnImportConfig(wxCommandEvent& event);
  void OnExportConfig(wxCommandEvent& event);
  void OnAutoStart(wxCommandEvent& event);
  void OnStartMinimized(wxCommandEvent& event);
  void OnExit(wxCommandEvent& event);
  void OnAddServer(wxCommandEvent& event);
  void OnEditServer(wxCommandEvent& event);
  void OnDeleteServer(wxCommandEvent& event);
  void OnMoveUp(wxCommandEvent& event);
  void OnMoveDown(wxCommandEvent& event);
  void OnToggleLogPanel(wxCommandEvent& event);
  void OnUserGuide(wxCommandEvent& event);
  void OnCommonQuestions(wxCommandEvent& event);
  void OnCheckUpdate(wxCommandEvent& event);
  void OnAirportRecommend(wxCommandEvent& event);
  void OnVpsRecommend(wxCommandEvent& event);
  void OnToggleProxy(wxCommandEvent& event);
  void OnModeChanged(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  // Listener thread: runs the local SOCKS5 endpoint until StopProxyServer.
  void RunProxyServer();
  // GUI thread: ends RunProxyServer's loop (also before it has started).
  void StopProxyServer();

  ConfigHolder* m_config = nullptr;
  wxMenuBar* m_menuBar = nullptr;
  wxMenuItem* m_autoStartItem = nullptr;
  wxMenuItem* m_startMinimizedItem = nullptr;
  wxMenuItem* m_editItem = nullptr;
  wxMenuItem* m_deleteItem = nullptr;
  wxMenuItem* m_moveUpItem = nullptr;
  wxMenuItem* m_moveDownItem = nullptr;
  wxAuiToolBar* m_toolBar = nullptr;
  wxNotebook* m_notebook = nullptr;
  ProxyPanel* m_proxyPanel = nullptr;
  wxMenuItem* m_globalModeItem = nullptr;
  wxMenuItem* m_directModeItem = nullptr;
  wxMenuItem* m_ruleModeItem = nullptr;
  wxChoice* m_modeChoice = nullptr;
  ConnectivityTester* m_tester = nullptr;
  wxColour m_greyColour;
  std::array<wxBitmapBundle, kFrameIconCount> m_icons;

  // The listener thread, started by start-up and joined when the window goes,
  // so that nothing of it outlives the window or the toolkit.
  std::thread m_listenerThread;

 private:
  void ShowListenerError(const std::string& reason);

  std::mutex m_listenerMutex;
  asio::io_context* m_listenerIo = nullptr;  // set while RunProxyServer runs
  bool m_listenerStopRequested = false;
};

/*
 * Builds the main window: its icon set, four menus, the toolbar, a status bar and a notebook whose
 * one page is the server list panel. The connectivity tester is made first and wired both ways
 * with the panel, which becomes the receiver of its events. After layout, the saved autostart flag
 * is applied and, if the saved state says a proxy was running, it is started again at the saved
 * row. Destruction stops the tester, unhooks it from the panel, ends the listener and joins its
 * thread.
 */
#include "gui_wx/main_frame/my_frame.h"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>

#include "config/config_holder.h"
#include "conntest/connectivity_tester.h"
#include "gui_wx/main_frame/svg_icons.h"
#include "gui_wx/proxy_panel.h"

namespace {

// One entry of the icon table: an SVG index and whether it is drawn in the grey colour.
struct IconEntry {
  int svg;
  bool grey;
};

// The window's icon set, by entry: SVG index and whether it is drawn grey.
constexpr IconEntry kFrameIcons[kFrameIconCount] = {
    {kSvgImport, false},     {kSvgSave, false},        {kSvgGear, false},       {kSvgExit, false},
    {kSvgTick, false},       {kSvgPlay, false},        {kSvgPlay, true},        {kSvgStop, false},
    {kSvgPlus, false},       {kSvgPencil, false},      {kSvgPencil, true},      {kSvgBin, false},
    {kSvgBin, true},         {kSvgChevronUp, false},   {kSvgChevronUp, true},   {kSvgChevronDown, false},
    {kSvgChevronDown, true}, {kSvgInfo, false},
};

}  // namespace

MyFrame::MyFrame(const wxString& title, const wxSize& size, ConfigHolder* config)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size, wxDEFAULT_FRAME_STYLE, "frame"),
      m_config(config),
      m_greyColour(128, 128, 128, 255) {
  // Made before the panel, so that it can be handed to the panel and take the panel as its event
  // sink.
  m_tester = new ConnectivityTester(m_config);

  // Fills m_icons before any menu or toolbar builder runs.
  InitIcons();

  m_menuBar = new wxMenuBar;
  CreateFileMenu();
  CreateEditMenu();
  CreateViewMenu();
  CreateHelpMenu();
  SetMenuBar(m_menuBar);

  CreateMainToolBar();

  CreateStatusBar(1, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");

  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
  auto* panel_sizer = new wxBoxSizer(wxVERTICAL);

  m_notebook = new wxNotebook(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");

  m_proxyPanel = new ProxyPanel(m_notebook, m_config, this);
  m_proxyPanel->m_tester = m_tester;
  m_tester->SetEventSink(m_proxyPanel);

  m_notebook->AddPage(m_proxyPanel, wxString::FromUTF8("服务器列表"), true);

  panel_sizer->Add(m_notebook, 1, wxEXPAND, 0);
  panel->SetSizer(panel_sizer);
  auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
  // m_toolBar is set by CreateMainToolBar and sits above the notebook panel.
  frame_sizer->Add(m_toolBar, 0, wxEXPAND, 0);
  frame_sizer->Add(panel, 1, wxEXPAND, 0);
  SetSizer(frame_sizer);

  bool auto_start = false;
  bool running = false;
  int running_index = -1;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    const auto& gui = m_config->program_config.gui_config();
    auto_start = gui.auto_start();
    running = gui.running();
    running_index = gui.running_index();
  }
  SetAutoStart(auto_start);

  // A running_index of -1 or less means no row to restart.
  if (running && running_index >= 0) m_proxyPanel->StartProxy(running_index);

  SetMinSize(FromDIP(wxSize(800, 600)));

  Bind(wxEVT_CLOSE_WINDOW, &MyFrame::OnClose, this);
}

MyFrame::~MyFrame() {
  // Orderly end: no test result may reach the server list once it goes,
  // and the listener must not outlive the window it was started from.
  if (m_tester) {
    m_tester->Stop();
    delete m_tester;
    m_tester = nullptr;
  }
  // Clears the panel's pointer to the tester that has just been deleted.
  if (m_proxyPanel) m_proxyPanel->m_tester = nullptr;
  StopProxyServer();
  // StopProxyServer comes first so that the listener's loop ends and this join can return.
  if (m_listenerThread.joinable()) m_listenerThread.join();
}

void MyFrame::InitIcons() {
  for (int i = 0; i < kFrameIconCount; ++i) {
    // m_greyColour is already set by the initializer list by the time the constructor calls this.
    const wxColour colour = kFrameIcons[i].grey ? m_greyColour : *wxBLACK;
    m_icons[static_cast<std::size_t>(i)] = GetSvgIcon(kFrameIcons[i].svg, wxSize(16, 16), colour);
  }
}

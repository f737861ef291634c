#pragma once
// The real main window on a store in a temporary directory, for tests of the
// server list and its editor, with helpers that act as the user does (tools,
// menu commands, the list's selection) and read back what the user sees and
// what was saved. Modal boxes and the editor are answered by a DialogDriver.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include <wx/debug.h>
#include <wx/listctrl.h>
#include <wx/uiaction.h>

#include "config/app_config.pb.h"
#include "config/config_holder.h"
#include "conntest/probe_target.h"
#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"
#include "gui_wx/proxy_config_dialog.h"
#include "gui_wx/proxy_panel.h"
#include "proxy/proxy_server.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/net_util.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline wxString W(const char* utf8) { return wxString::FromUTF8(utf8); }
inline std::string U8(const wxString& text) { return text.utf8_string(); }

// A wx assertion in the code under test fails the running test instead of
// opening the toolkit's assertion box, which nobody would answer.
inline void FailOnWxAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                           const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assertion in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

// Everything a server-list test executable needs before its first window:
// the toolkit on a display, wx assertions as failures, and a private XDG
// config folder so the window's autostart handling never touches the
// user's own.
inline void InstallPanelTestEnvironment() {
  static TempDir xdg;
  setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  // Every probe stays on this machine, even where a test forgets to point it
  // at a server of its own (the discard port: refused at once).
  SetProbeTarget({"localhost", 9});
  wxSetAssertHandler(&FailOnWxAssert);
  InstallGuiEnvironment();
}

inline AppConfig::Proxy SsEntry(const std::string& name, const std::string& server, uint32_t port,
                                const std::string& cipher = "aes-256-gcm", const std::string& password = "ss-secret") {
  AppConfig::Proxy p;
  p.set_name(name);
  p.set_type("shadowsocks");
  p.set_server(server);
  p.set_port(port);
  p.mutable_shadowsocks()->set_cipher(cipher);
  p.mutable_shadowsocks()->set_password(password);
  return p;
}

inline AppConfig::Proxy TrojanEntry(const std::string& name, const std::string& server, uint32_t port,
                                    const std::string& password = "tj-secret", const std::string& sni = "localhost",
                                    const std::string& alpn = "h2", bool skip_verify = false) {
  AppConfig::Proxy p;
  p.set_name(name);
  p.set_type("trojan");
  p.set_server(server);
  p.set_port(port);
  p.mutable_trojan()->set_password(password);
  p.mutable_trojan()->set_sni(sni);
  p.mutable_trojan()->set_alpn(alpn);
  p.mutable_trojan()->set_skip_verify(skip_verify);
  return p;
}

inline AppConfig::ProgramConfig ConfigWith(const std::vector<AppConfig::Proxy>& entries) {
  AppConfig::ProgramConfig config;
  for (const auto& e : entries) *config.mutable_proxy_config()->add_proxies() = e;
  config.mutable_gui_config()->set_running_index(-1);
  return config;
}

// Three Shadowsocks entries on closed loopback ports: a start tests them
// and fails at once.
inline AppConfig::ProgramConfig ThreeServers() {
  return ConfigWith({SsEntry("alpha", "127.0.0.1", 9), SsEntry("beta", "127.0.0.1", 9),
                     SsEntry("gamma", "127.0.0.1", 9)});
}

inline AppConfig::ProgramConfig Servers(int count) {
  std::vector<AppConfig::Proxy> entries;
  for (int i = 0; i < count; ++i) entries.push_back(SsEntry("server" + std::to_string(i), "127.0.0.1", 9));
  return ConfigWith(entries);
}

// Presses a dialog button the way a click does: nothing when disabled.
inline bool ClickButton(wxButton* button) {
  if (!button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->HandleWindowEvent(click);
  return true;
}

// Picks an item of a choice the way the user does: selection plus the
// choice's event.
inline void Choose(wxChoice* choice, const char* item) {
  const int index = choice->FindString(W(item), true);
  ASSERT_NE(index, wxNOT_FOUND) << item;
  choice->SetSelection(index);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetEventObject(choice);
  event.SetInt(index);
  event.SetString(choice->GetString(index));
  choice->HandleWindowEvent(event);
}

// Answers every modal dialog the code shows. The server editor really
// runs modally: `editor` acts on it from inside its own event loop (fill the
// boxes, press OK), and whatever is still open afterwards is cancelled, so
// no test can hang on it. Message boxes are answered at once: a Yes/No
// question with `question_answer`, any other box with OK.
class DialogDriver {
 public:
  using EditorScript = std::function<void(ProxyConfigDialog*)>;

  DialogDriver()
      : answerer_([this](wxDialog* dialog) { return Answer(dialog); }) {}

  EditorScript editor;
  int question_answer = wxID_YES;

  struct Box {
    std::string caption;
    std::string message;
    long style = 0;
  };

  int editors_shown() const { return editors_shown_; }
  // Message boxes shown so far, in order (the editor excluded).
  const std::vector<Box>& boxes() const { return boxes_; }
  std::vector<std::string> box_messages() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_) out.push_back(b.message);
    return out;
  }

 private:
  int Answer(wxDialog* dialog) {
    if (auto* editor_dialog = dynamic_cast<ProxyConfigDialog*>(dialog)) {
      ++editors_shown_;
      EditorScript script = editor;
      editor_dialog->CallAfter([editor_dialog, script] {
        if (script) script(editor_dialog);
        if (editor_dialog->IsModal()) ClickButton(editor_dialog->m_cancelButton);
      });
      return wxID_NONE;  // show it for real
    }
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
      boxes_.push_back({U8(box->GetTitle()), U8(box->GetMessage()), box->GetMessageDialogStyle()});
      if (box->GetMessageDialogStyle() & wxYES_NO) return question_answer;
      return wxID_OK;
    }
    ADD_FAILURE() << "unexpected dialog " << dialog->GetTitle().utf8_string();
    return wxID_CANCEL;
  }

  std::vector<Box> boxes_;
  int editors_shown_ = 0;
  ModalAnswerer answerer_;
};

// What the toolbar and the Edit menu show for the server commands.
struct ToolState {
  bool toggle_enabled = false;
  std::string toggle_label;
  int toggle_icon = -1;  // entry of the frame's icon set, -1: none of them
  bool edit_delete = false;
  bool move = false;

  bool operator==(const ToolState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ToolState& s) {
  return os << "{toggle " << (s.toggle_enabled ? "enabled" : "disabled") << " \"" << s.toggle_label << "\" icon "
            << s.toggle_icon << ", edit/delete " << (s.edit_delete ? "on" : "off") << ", move "
            << (s.move ? "on" : "off") << "}";
}

// The main window on a store of its own.
class PanelWindow {
 public:
  // Writes `initial` as the saved configuration (unless null), then builds
  // the store and the window and shows it.
  explicit PanelWindow(const std::optional<AppConfig::ProgramConfig>& initial = AppConfig::ProgramConfig()) {
    if (initial) WriteFile(dir_ / kConfigFileName, initial->SerializeAsString());
    store_ = std::make_unique<ConfigHolder>(dir_.path());
    frame = new MyFrame("Quillmere test", wxSize(800, 600), store_.get());
    frame->SetPosition(wxPoint(0, 0));
    frame->Show();
    panel = frame->m_proxyPanel;
    list = panel->m_listCtrl;
    PumpUntil([this] { return frame->IsShownOnScreen() && list->GetSize().GetWidth() > 0; });
    PumpFor(std::chrono::milliseconds(50));
    saved_at_start_ = SavedBytes();
  }
  ~PanelWindow() {
    frame->Destroy();
    PumpFor(std::chrono::milliseconds(20));
  }
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  ConfigHolder& store() { return *store_; }
  const TempDir& dir() const { return dir_; }

  // The list's own selection, from code: the list raises its events.
  void Select(int row) { list->Select(row, true); }
  void Deselect(int row) { list->Select(row, false); }

  // A click on an enabled tool; a disabled tool cannot be clicked.
  bool ClickTool(int id) {
    if (!frame->m_toolBar->GetToolEnabled(id)) return false;
    wxCommandEvent click(wxEVT_MENU, id);
    click.SetEventObject(frame->m_toolBar);
    frame->m_toolBar->ProcessWindowEvent(click);
    return true;
  }
  // A command of the list's context menu (the menu sends it to the panel).
  void ContextCommand(int id) {
    wxCommandEvent command(wxEVT_MENU, id);
    command.SetEventObject(panel);
    panel->ProcessWindowEvent(command);
  }

  std::string Cell(int row, int column) const { return U8(list->GetItemText(row, column)); }
  int Rows() const { return list->GetItemCount(); }

  ToolState Tools() const {
    ToolState s;
    auto* bar = frame->m_toolBar;
    s.toggle_enabled = bar->GetToolEnabled(ID_TOGGLE_PROXY);
    s.toggle_label = U8(bar->GetToolLabel(ID_TOGGLE_PROXY));
    s.toggle_icon = ToolIcon(ID_TOGGLE_PROXY);
    s.edit_delete = bar->GetToolEnabled(ID_EDIT_PROXY);
    s.move = bar->GetToolEnabled(ID_MOVE_UP);
    // The menu items and the other tools of each pair follow together.
    EXPECT_EQ(frame->m_editItem->IsEnabled(), s.edit_delete);
    EXPECT_EQ(frame->m_deleteItem->IsEnabled(), s.edit_delete);
    EXPECT_EQ(bar->GetToolEnabled(ID_DELETE_PROXY), s.edit_delete);
    EXPECT_EQ(frame->m_moveUpItem->IsEnabled(), s.move);
    EXPECT_EQ(frame->m_moveDownItem->IsEnabled(), s.move);
    EXPECT_EQ(bar->GetToolEnabled(ID_MOVE_DOWN), s.move);
    return s;
  }
  int ToolIcon(int id) const {
    const wxAuiToolBarItem* tool = frame->m_toolBar->FindTool(id);
    if (!tool) return -1;
    for (int i = 0; i < kFrameIconCount; ++i)
      if (tool->GetBitmapBundle().IsSameAs(frame->m_icons[static_cast<std::size_t>(i)])) return i;
    return -1;
  }

  std::string SavedBytes() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / kConfigFileName, ec)) return {};
    return ReadFile(dir_ / kConfigFileName);
  }
  // True when the file differs from what it held when the window was built.
  bool SavedSinceStart() const { return SavedBytes() != saved_at_start_; }
  // Forget what has been saved so far; SavedSinceStart() then looks at
  // later saves only.
  void MarkSaved() { saved_at_start_ = SavedBytes(); }
  AppConfig::ProgramConfig Saved() const {
    AppConfig::ProgramConfig config;
    EXPECT_TRUE(config.ParseFromString(SavedBytes())) << "the saved file does not parse";
    return config;
  }

  MyFrame* frame = nullptr;
  ProxyPanel* panel = nullptr;
  wxListView* list = nullptr;

 private:
  TempDir dir_;
  std::unique_ptr<ConfigHolder> store_;
  std::string saved_at_start_;
};

// The engine's listener on a thread of its own, serving the store's
// routing on a free loopback port.
class InProcessListener {
 public:
  explicit InProcessListener(ConfigHolder* store) {
    port_ = FreePort();
    store->listen_port = port_;
    thread_ = std::thread([this, store] {
      try {
        RunProxyServer(store, io_);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
    if (!WaitForPort("127.0.0.1", port_, std::chrono::seconds(5)))
      ADD_FAILURE() << "listener did not come up on " << port_ << ": " << failure_;
  }
  ~InProcessListener() {
    io_.stop();
    thread_.join();
  }
  InProcessListener(const InProcessListener&) = delete;
  InProcessListener& operator=(const InProcessListener&) = delete;

  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  uint16_t port_ = 0;
  std::string failure_;
  std::thread thread_;
};

// The screen position of the middle of a row's first cell.
inline wxPoint RowScreenPoint(wxListView* list, int row) {
  wxRect rect;
  list->GetItemRect(row, rect);
  return list->ClientToScreen(wxPoint(rect.x + 10, rect.y + rect.height / 2));
}

}  // namespace testsupport

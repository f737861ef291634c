/*
 * Builds and runs the server list panel: a header with a disabled test button, a single-selection
 * report list with five columns, and a context menu whose commands are also called by the main
 * window. List rows follow the proxies of the program config in the same order, so row i shows
 * entry i; each add, edit, delete, move and start/stop changes both and then saves the config
 * file. Two row indices carry the state: m_selectedRow follows the list's selection events and
 * m_runningRow the started server. The start, stop and selection handlers copy them into the
 * config holder under its mutex and into the frame's start/stop tool and edit and move buttons.
 * Connectivity results arrive as wxNetworkTestEvent and fill the latency and status cells of the
 * row they name.
 */
#include "gui_wx/proxy_panel.h"

#include <algorithm>
#include <mutex>

#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "config/config_holder.h"
#include "conntest/connectivity_tester.h"
#include "conntest/network_test_event.h"
#include "gui_wx/column_widths.h"
#include "gui_wx/command_ids.h"
#include "gui_wx/main_frame/my_frame.h"
#include "gui_wx/proxy_config_dialog.h"

namespace {

// Literals in this file are UTF-8; wxString's narrow constructor would
// decode them with the C library's locale instead.
wxString U8(const char* text) { return wxString::FromUTF8(text); }

// Indices of the columns in the order CreateControls appends their headings; every SetItem call
// addresses cells through them.
enum Column : int { kColumnName = 0, kColumnType, kColumnAddress, kColumnLatency, kColumnStatus };

// Entries of the main window's icon set used by the start/stop tool.
constexpr int kIconStart = 5;
constexpr int kIconStartGreyed = 6;
constexpr int kIconStop = 7;

constexpr const char* kLabelStart = "启动";
constexpr const char* kLabelStop = "停止";

wxString AddressText(const AppConfig::Proxy& entry) {
  return wxString::FromUTF8(entry.server()) + wxString::Format(":%u", static_cast<unsigned>(entry.port()));
}

}  // namespace

// CreateControls must run first because LoadProxies fills m_listCtrl, which it creates.
ProxyPanel::ProxyPanel(wxWindow* parent, ConfigHolder* config, MyFrame* frame)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      m_config(config),
      m_frame(frame) {
  CreateControls();
  LoadProxies();
}

// The menu is not a child window, so nothing else would free it.
ProxyPanel::~ProxyPanel() { delete m_popupMenu; }

void ProxyPanel::CreateControls() {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* header = new wxBoxSizer(wxHORIZONTAL);

  m_headerText = new wxStaticText(this, wxID_ANY, U8("Proxy Servers\xF0\x9F\x9A\x80: "), wxDefaultPosition,
                                  wxDefaultSize, 0, "staticText");
  header->Add(m_headerText, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

  auto* testButton = new wxButton(this, wxID_ANY, "TCP Test", wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button");
  header->Add(testButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  testButton->Disable();

  top->Add(header, 0, wxEXPAND, 0);

  // wxLC_SINGLE_SEL keeps at most one row selected, so the first selected row found by
  // FirstSelectedRow is the selection.
  m_listCtrl = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL,
                              wxDefaultValidator, "listCtrl");
  // Five headings, one per Column value and in the same order; wxLIST_AUTOSIZE widths last only
  // until OnSize sets its own.
  for (const char* heading : {"名称", "类型", "地址", "延迟(ms)", "连接状态"}) {
    m_listCtrl->AppendColumn(U8(heading), wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
  }
  top->Add(m_listCtrl, 1, wxEXPAND | wxALL, 5);

  SetSizer(top);
  Layout();
  // Makes the sizer's minimum size the panel's minimum size.
  top->SetSizeHints(this);

  Bind(wxEVT_SIZE, &ProxyPanel::OnSize, this);
  // Column widths follow the panel's width; the user cannot drag them.
  m_listCtrl->Bind(wxEVT_LIST_COL_BEGIN_DRAG, [](wxListEvent& event) { event.Veto(); });
  m_listCtrl->Bind(wxEVT_LIST_ITEM_SELECTED, &ProxyPanel::OnItemSelected, this);
  m_listCtrl->Bind(wxEVT_LIST_ITEM_DESELECTED, &ProxyPanel::OnItemDeselected, this);
  m_listCtrl->Bind(wxEVT_LIST_ITEM_ACTIVATED, &ProxyPanel::OnItemActivated, this);
  m_listCtrl->Bind(wxEVT_LIST_ITEM_RIGHT_CLICK, &ProxyPanel::OnItemRightClick, this);
  // A right-click on empty list space raises no item event, so the raw mouse press is caught as
  // well; OnRightDown passes presses on a row on.
  m_listCtrl->Bind(wxEVT_RIGHT_DOWN, &ProxyPanel::OnRightDown, this);

  // One menu object serves every popup; OnItemRightClick and OnRightDown set which items are
  // enabled just before it is shown.
  m_popupMenu = new wxMenu();
  m_popupMenu->Append(ID_ADD_PROXY, U8("添加配置"));
  m_popupMenu->Append(ID_EDIT_PROXY, U8("编辑配置"));
  m_popupMenu->Append(ID_DELETE_PROXY, U8("删除配置"));
  m_popupMenu->AppendSeparator();
  m_popupMenu->Append(ID_START_PROXY, U8("启动代理"));
  m_popupMenu->Append(ID_STOP_PROXY, U8("停止代理"));
  m_popupMenu->Append(ID_MOVE_UP, U8("上移"));
  m_popupMenu->Append(ID_MOVE_DOWN, U8("下移"));
  m_popupMenu->AppendSeparator();
  m_popupMenu->Append(ID_PROXY_DETAILS, U8("详细信息"));
  m_popupMenu->Enable(ID_PROXY_DETAILS, false);

  // Menu ids map to the same public handlers the main window calls directly.
  Bind(wxEVT_MENU, &ProxyPanel::OnAddProxy, this, ID_ADD_PROXY);
  Bind(wxEVT_MENU, &ProxyPanel::OnEditProxy, this, ID_EDIT_PROXY);
  Bind(wxEVT_MENU, &ProxyPanel::OnDeleteProxy, this, ID_DELETE_PROXY);
  Bind(wxEVT_MENU, &ProxyPanel::OnProxyStart, this, ID_START_PROXY);
  Bind(wxEVT_MENU, &ProxyPanel::OnProxyStop, this, ID_STOP_PROXY);
  Bind(wxEVT_MENU, &ProxyPanel::OnMoveUp, this, ID_MOVE_UP);
  Bind(wxEVT_MENU, &ProxyPanel::OnMoveDown, this, ID_MOVE_DOWN);
  // The result's event type is declared without its event class; the tag
  // names the class so that the handler receives the result event itself.
  Bind(wxEventTypeTag<wxNetworkTestEvent>(wxEVT_NETWORK_TEST), &ProxyPanel::OnServerConnectivityResult, this);
}

void ProxyPanel::OnSize(wxSizeEvent& event) {
  // Skipped first so the sizer still resizes the list even when the early returns below are taken.
  event.Skip();
  // Covers calls before the columns exist and a client area of zero width.
  if (!m_listCtrl || m_listCtrl->GetColumnCount() == 0) return;
  const int clientWidth = GetClientSize().GetWidth();
  if (clientWidth == 0) return;
  // Only the first kServerListColumnCount columns, or fewer if the list has fewer, get widths from
  // ComputeColumnWidths, which also receives the system's vertical scrollbar width.
  const auto widths = ComputeColumnWidths(clientWidth, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X));
  const int columns = std::min<int>(m_listCtrl->GetColumnCount(), kServerListColumnCount);
  for (int i = 0; i < columns; ++i) m_listCtrl->SetColumnWidth(i, widths[i]);
  m_listCtrl->Refresh();
}

std::string ProxyPanel::EntryName(int row) const {
  const auto& proxies = m_config->program_config.proxy_config().proxies();
  // Any row outside the entries, including -1 for no selection, yields an empty name, so log calls
  // may pass any row.
  if (row < 0 || row >= proxies.size()) return {};
  return proxies.Get(row).name();
}

int ProxyPanel::FirstSelectedRow() const {
  // Searching from -1 starts at the first item; the result is -1 when no item is selected.
  return static_cast<int>(m_listCtrl->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
}

// Runs only from the constructor, on an empty list, so row i is entry i; latency and status stay
// empty until a start or a test result fills them.
void ProxyPanel::LoadProxies() {
  const auto& proxies = m_config->program_config.proxy_config().proxies();
  for (int i = 0; i < proxies.size(); ++i) {
    const AppConfig::Proxy& entry = proxies.Get(i);
    m_listCtrl->InsertItem(i, wxString::FromUTF8(entry.name()));
    m_listCtrl->SetItem(i, kColumnType, wxString::FromUTF8(entry.type()));
    m_listCtrl->SetItem(i, kColumnAddress, AddressText(entry));
  }
  m_listCtrl->Refresh();
}

// OnAddProxy passes the item count, which is the new last entry's index: with 3 rows it passes 3,
// entry 3 exists and row 3 is inserted; an edit passes an existing row and only its cells change.
void ProxyPanel::UpdateListItem(int row) {
  const auto& proxies = m_config->program_config.proxy_config().proxies();
  if (row < 0 || row >= proxies.size()) return;
  const AppConfig::Proxy& entry = proxies.Get(row);
  if (row < m_listCtrl->GetItemCount()) {
    m_listCtrl->SetItem(row, kColumnName, wxString::FromUTF8(entry.name()));
  } else {
    m_listCtrl->InsertItem(row, wxString::FromUTF8(entry.name()));
  }
  m_listCtrl->SetItem(row, kColumnType, wxString::FromUTF8(entry.type()));
  m_listCtrl->SetItem(row, kColumnAddress, AddressText(entry));
}

void ProxyPanel::SetColumnText(int row, int column, const wxString& text) {
  // A result may name a row that has been deleted since.
  if (row < 0 || row >= m_listCtrl->GetItemCount()) return;
  m_listCtrl->SetItem(row, column, text);
}

void ProxyPanel::SetToggleTool(bool enabled, const wxString& label, int icon) {
  m_frame->m_toolBar->EnableTool(ID_TOGGLE_PROXY, enabled);
  SetToggleToolLook(label, icon);
}

void ProxyPanel::SetToggleToolLook(const wxString& label, int icon) {
  if (!label.empty()) m_frame->m_toolBar->SetToolLabel(ID_TOGGLE_PROXY, label);
  // m_icons is indexed by the kIcon constants above.
  m_frame->m_toolBar->SetToolBitmap(ID_TOGGLE_PROXY, m_frame->m_icons[icon]);
}

void ProxyPanel::OnItemSelected(wxListEvent&) {
  // The list allows one selected row, so the first selected row is the one just selected.
  m_selectedRow = FirstSelectedRow();
  HandleItemSelected();
}

void ProxyPanel::OnItemDeselected(wxListEvent&) {
  m_selectedRow = -1;
  HandleItemDeselected();
}

void ProxyPanel::HandleItemSelected() {
  spdlog::info("Handle item selected: {} {}", m_selectedRow, m_runningRow);
  // The selected running row turns the tool into Stop and locks edit and delete; any other row
  // makes it Start. Moving needs at least two rows.
  const bool runningRowSelected = m_runningRow != -1 && m_selectedRow == m_runningRow;
  if (runningRowSelected) {
    SetToggleTool(true, U8(kLabelStop), kIconStop);
  } else {
    SetToggleTool(true, U8(kLabelStart), kIconStart);
  }
  m_frame->EnableEditDelete(!runningRowSelected);
  m_frame->EnableMoveUpDown(m_listCtrl->GetItemCount() > 1);
  m_frame->m_toolBar->Refresh();
}

void ProxyPanel::HandleItemDeselected() {
  spdlog::info("Handle item deselected: {} {}", m_selectedRow, m_runningRow);
  // With nothing selected the tool stays usable only as Stop for a running server; otherwise it is
  // disabled and shows the greyed Start icon.
  if (m_runningRow == -1) {
    m_frame->m_toolBar->EnableTool(ID_TOGGLE_PROXY, false);
    SetToggleToolLook(wxString(), kIconStartGreyed);
  } else {
    SetToggleToolLook(U8(kLabelStop), kIconStop);
  }
  m_frame->EnableEditDelete(false);
  m_frame->EnableMoveUpDown(false);
  m_frame->m_toolBar->Refresh();
}

// wxGetMousePosition is in screen coordinates, PopupMenu takes the panel's client ones.
void ProxyPanel::ShowPopupMenu() { PopupMenu(m_popupMenu, ScreenToClient(wxGetMousePosition())); }

void ProxyPanel::OnItemRightClick(wxListEvent& event) {
  // The clicked row becomes the row that Edit, Delete and Start act on; with no running server
  // m_runningRow is -1 and never equals it.
  m_selectedRow = static_cast<int>(event.GetIndex());
  const bool running = m_selectedRow == m_runningRow;
  m_popupMenu->Enable(ID_START_PROXY, !running);
  m_popupMenu->Enable(ID_EDIT_PROXY, !running);
  m_popupMenu->Enable(ID_DELETE_PROXY, !running);
  m_popupMenu->Enable(ID_STOP_PROXY, running);
  // The move handlers ignore a move past either end.
  m_popupMenu->Enable(ID_MOVE_UP, true);
  m_popupMenu->Enable(ID_MOVE_DOWN, true);
  ShowPopupMenu();
}

void ProxyPanel::OnRightDown(wxMouseEvent& event) {
  int flags = 0;
  // HitTest gives the row under the cursor, or wxNOT_FOUND over empty space.
  if (m_listCtrl->HitTest(event.GetPosition(), flags) != wxNOT_FOUND) {
    // The list selects the row and raises its own right-click event.
    event.Skip();
    return;
  }
  // Over empty space every row command is disabled, leaving Add as the one enabled command, since
  // Details stays disabled.
  for (int id : {ID_EDIT_PROXY, ID_DELETE_PROXY, ID_MOVE_UP, ID_MOVE_DOWN, ID_START_PROXY, ID_STOP_PROXY}) {
    m_popupMenu->Enable(id, false);
  }
  ShowPopupMenu();
}

void ProxyPanel::OnAddProxy(wxCommandEvent&) {
  // Without LoadProxy the dialog is in add mode and, on OK, appends the entry to the store itself;
  // the panel shows the new last row and saves the file, which the dialog never does.
  ProxyConfigDialog dialog(this, m_config);
  if (dialog.ShowModal() != wxID_OK) return;
  UpdateListItem(m_listCtrl->GetItemCount());
  m_config->SaveProgramConfig();
}

void ProxyPanel::OnEditProxy(wxCommandEvent&) {
  // -1 means no row is selected; the check also covers calls from the main window.
  if (m_selectedRow < 0) return;
  ProxyConfigDialog dialog(this, m_config);
  dialog.LoadProxy(m_selectedRow);
  if (dialog.ShowModal() != wxID_OK) return;
  UpdateListItem(m_selectedRow);
  m_config->SaveProgramConfig();
}

void ProxyPanel::OnItemActivated(wxListEvent& event) {
  m_selectedRow = static_cast<int>(event.GetIndex());
  if (m_selectedRow < 0) return;
  // Marks the activated row selected and gives the list focus before the modal dialog opens.
  m_listCtrl->SetItemState(m_selectedRow, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  m_listCtrl->SetFocus();
  ProxyConfigDialog dialog(this, m_config);
  // The running server's entry can be looked at, not changed.
  dialog.m_okButton->Enable(m_selectedRow != m_runningRow);
  dialog.LoadProxy(m_selectedRow);
  if (dialog.ShowModal() != wxID_OK) return;
  UpdateListItem(m_selectedRow);
  m_config->SaveProgramConfig();
}

void ProxyPanel::OnDeleteProxy(wxCommandEvent&) {
  if (m_selectedRow < 0) return;
  // Kept in its own field because HandleItemDeleted reads the row after the confirmation dialog.
  m_rowToDelete = m_selectedRow;
  wxMessageDialog question(this, "Are you sure to delete this proxy?", "Delete Proxy",
                           wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  if (question.ShowModal() == wxID_NO) return;
  HandleItemDeleted();
}

void ProxyPanel::HandleItemDeleted() {
  spdlog::info("Handle item deleted: {} {}", m_selectedRow, m_runningRow);
  // Rows outside the list are ignored, so the list and the store stay unchanged.
  if (m_rowToDelete < 0 || m_rowToDelete >= m_listCtrl->GetItemCount()) return;
  m_listCtrl->DeleteItem(m_rowToDelete);

  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    auto* proxies = m_config->program_config.mutable_proxy_config()->mutable_proxies();
    // Checked against the store separately, since its length is tested apart from the list's.
    if (m_rowToDelete < proxies->size()) proxies->DeleteSubrange(m_rowToDelete, 1);
    empty = proxies->empty();
  }

  // Example: running row 4, deleted row 2 gives running row 3; deleting a row after the running
  // one changes nothing here.
  if (m_runningRow > m_rowToDelete) {
    // The running server moved up one row: routing, the "Running" text and
    // the saved record stay with it.
    --m_runningRow;
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->selected_index = m_runningRow;
    m_config->program_config.mutable_gui_config()->set_running_index(m_runningRow);
  }

  // The last entry is gone: the saved running state is cleared and the tool and row buttons are
  // disabled.
  if (empty) {
    {
      std::lock_guard<std::mutex> lock(m_config->mutex);
      auto* gui = m_config->program_config.mutable_gui_config();
      gui->set_running(false);
      gui->set_running_index(-1);
    }
    m_frame->m_toolBar->EnableTool(ID_TOGGLE_PROXY, false);
    SetToggleToolLook(wxString(), kIconStartGreyed);
    m_frame->EnableEditDelete(false);
    m_frame->EnableMoveUpDown(false);
    m_frame->m_toolBar->Refresh();
  }

  spdlog::info("Delete proxy: {}", m_rowToDelete);
  // The deleted row's index no longer names the selected entry, so the selection is dropped.
  m_selectedRow = -1;
  m_config->SaveProgramConfig();
}

void ProxyPanel::ToggleProxy() {
  spdlog::info("Proxy Toggle: {} {}", m_selectedRow, m_runningRow);
  wxCommandEvent event;
  // No selection, or the running row selected, means stop; any other selected row is started, and
  // HandleProxyStart clears the previous running row's status. The default event is only passed
  // along; the handlers ignore it.
  if (m_selectedRow == -1 || m_selectedRow == m_runningRow) {
    OnProxyStop(event);
  } else {
    OnProxyStart(event);
  }
}

void ProxyPanel::OnProxyStart(wxCommandEvent&) {
  // Checked against the list's rows, since the row must be shown to be marked Running.
  if (m_selectedRow < 0 || m_selectedRow >= m_listCtrl->GetItemCount()) return;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->selected_index = m_selectedRow;
    m_config->mode = RoutingMode::Global;
  }
  // m_tester stays null unless set from outside; the result comes back as the wxNetworkTestEvent
  // bound in CreateControls.
  if (m_tester) m_tester->StartConnectivityTest(m_selectedRow);
  spdlog::info("OnProxyStart current row: {}", m_selectedRow);
  spdlog::info("Start proxy: {}", EntryName(m_selectedRow));
  HandleProxyStart();
}

void ProxyPanel::StartProxy(int row) {
  // Checked against the store, as start-up passes a saved index; m_runningRow is set first so
  // that, with no selection, HandleProxyStart marks this row.
  if (row < 0 || row >= m_config->program_config.proxy_config().proxies_size()) return;
  spdlog::info("Proxy Start: {}", row);
  m_runningRow = row;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->selected_index = row;
    m_config->mode = RoutingMode::Global;
  }
  spdlog::info("Start proxy: {}", EntryName(row));
  HandleProxyStart();
}

void ProxyPanel::HandleProxyStart() {
  spdlog::info("Handle proxy start: {} {}", m_selectedRow, m_runningRow);
  m_frame->m_toolBar->EnableTool(ID_TOGGLE_PROXY, true);
  // No selection happens at start-up: the already set running row is marked. Otherwise the
  // selected row replaces the running one and the old row's status is cleared.
  if (m_selectedRow == -1) {
    SetColumnText(m_runningRow, kColumnStatus, "Running");
  } else {
    if (m_runningRow != -1 && m_runningRow != m_selectedRow) SetColumnText(m_runningRow, kColumnStatus, wxString());
    SetColumnText(m_selectedRow, kColumnStatus, "Running");
    m_runningRow = m_selectedRow;
  }
  SetToggleToolLook(U8(kLabelStop), kIconStop);
  m_frame->EnableEditDelete(false);
  m_frame->m_toolBar->Refresh();
  {
    // Running index and flag go to the file so StartProxy can start the same row at the next
    // start-up.
    std::lock_guard<std::mutex> lock(m_config->mutex);
    auto* gui = m_config->program_config.mutable_gui_config();
    gui->set_running_index(m_runningRow);
    gui->set_running(true);
  }
  m_config->SaveProgramConfig();
}

void ProxyPanel::OnProxyStop(wxCommandEvent&) {
  // Nothing runs, nothing to stop. The store is cleared and saved before the window's tools
  // change.
  if (m_runningRow == -1) return;
  spdlog::info("Proxy Stop: {}", m_runningRow);
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->selected_index = -1;
    m_config->mode = RoutingMode::Direct;
    m_config->program_config.mutable_gui_config()->set_running_index(-1);
  }
  m_config->SaveProgramConfig();
  spdlog::info("Stop proxy: {}", EntryName(m_runningRow));
  HandleProxyStop();
}

void ProxyPanel::HandleProxyStop() {
  spdlog::info("Handle proxy stop: {} {}", m_selectedRow, m_runningRow);
  // Label and icon are set here because SetToggleTool with an empty label keeps the old Stop
  // label.
  m_frame->m_toolBar->SetToolLabel(ID_TOGGLE_PROXY, U8(kLabelStart));
  m_frame->m_toolBar->SetToolBitmap(ID_TOGGLE_PROXY, m_frame->m_icons[kIconStart]);
  // Cleared before m_runningRow is reset, since SetColumnText needs the old row.
  SetColumnText(m_runningRow, kColumnStatus, wxString());
  m_runningRow = -1;
  if (m_selectedRow == -1) {
    SetToggleTool(false, wxString(), kIconStartGreyed);
    m_frame->EnableEditDelete(false);
    m_frame->EnableMoveUpDown(false);
  } else {
    SetToggleTool(true, wxString(), kIconStart);
    m_frame->EnableEditDelete(true);
    m_frame->EnableMoveUpDown(true);
  }
  m_frame->m_toolBar->Refresh();
}

void ProxyPanel::OnServerConnectivityResult(wxNetworkTestEvent& event) {
  spdlog::info("OnServer Connectivity Result");
  const TestResult& result = event.result;
  const int row = result.index;
  // Code 0 is success; any other code shows result.message. The box is modal and has no parent
  // window; SetColumnText ignores a row deleted meanwhile.
  if (result.code != 0) {
    wxMessageBox(wxString::FromUTF8(result.message), U8("服务器连接失败"), wxOK | wxICON_ERROR, nullptr);
    SetColumnText(row, kColumnLatency, U8("不可用"));
    SetColumnText(row, kColumnStatus, U8("连接失败"));
  } else {
    wxMessageBox(U8("服务器连接成功"), U8("服务器连接成功"), wxOK | wxICON_INFORMATION, nullptr);
    SetColumnText(row, kColumnLatency, wxString::Format("%d ms", result.total_ms));
    SetColumnText(row, kColumnStatus, U8("连接成功，运行中"));
  }
}

// Example: rows 0 to 3, row 2 selected, offset -1: a is 2, b is 1, and entries and rows 1 and 2
// are swapped; a move past either end returns here.
void ProxyPanel::MoveSelectedRow(int offset) {
  const int a = FirstSelectedRow();
  const int b = a + offset;
  const int count = m_listCtrl->GetItemCount();
  if (a < 0 || a >= count || b < 0 || b >= count) return;

  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->program_config.mutable_proxy_config()->mutable_proxies()->SwapElements(a, b);
  }
  SwapListItems(m_listCtrl, a, b);

  // The running row follows its server.
  int running = m_runningRow;
  // Only a or b can hold the running server; any other running row keeps its index.
  if (m_runningRow == a) {
    running = b;
  } else if (m_runningRow == b) {
    running = a;
  }
  if (running != m_runningRow) {
    m_runningRow = running;
    std::lock_guard<std::mutex> lock(m_config->mutex);
    m_config->selected_index = m_runningRow;
    m_config->program_config.mutable_gui_config()->set_running_index(m_runningRow);
  }

  // SwapListItems cleared both rows' selection, so the moved row is selected again here.
  m_listCtrl->SetItemState(b, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  // m_selectedRow still names the old row unless the list reported the new selection.
  if (m_selectedRow != b) {
    // The list did not report the selection made from code: bring the
    // tools into the moved row's state ourselves.
    m_selectedRow = FirstSelectedRow();
    HandleItemSelected();
  }
  m_config->SaveProgramConfig();
}

void ProxyPanel::OnMoveUp(wxCommandEvent&) { MoveSelectedRow(-1); }

void ProxyPanel::OnMoveDown(wxCommandEvent&) { MoveSelectedRow(+1); }

// Swaps every column's text, the column-0 image and the item data, then clears selection and focus
// on both rows so the caller decides which row is selected.
void ProxyPanel::SwapListItems(wxListView* list, int a, int b) {
  const int columns = list->GetColumnCount();
  for (int column = 0; column < columns; ++column) {
    const wxString textA = list->GetItemText(a, column);
    const wxString textB = list->GetItemText(b, column);
    list->SetItem(a, column, textB);
    list->SetItem(b, column, textA);
  }

  auto image_of = [list](int row) {
    wxListItem item;
    item.SetId(row);
    item.SetColumn(0);
    item.SetMask(wxLIST_MASK_IMAGE);
    list->GetItem(item);
    return item.GetImage();
  };
  const int imageA = image_of(a);
  const int imageB = image_of(b);
  const wxUIntPtr dataA = list->GetItemData(a);
  const wxUIntPtr dataB = list->GetItemData(b);
  list->SetItemImage(a, imageB);
  list->SetItemImage(b, imageA);
  list->SetItemPtrData(a, dataB);
  list->SetItemPtrData(b, dataA);

  list->SetItemState(a, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  list->SetItemState(b, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  list->Refresh();
}

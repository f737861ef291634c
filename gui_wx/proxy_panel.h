#pragma once

#include <cstdint>
#include <string>

#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/stattext.h>

class ConfigHolder;
class ConnectivityTester;
class MyFrame;
class wxNetworkTestEvent;

// The server list: one row per configured server. Owns which row is
// selected and which row runs, mirrors that into the store, the file and
// the main window's tools, and shows the connectivity test results.
class ProxyPanel : public wxPanel {
 public:
  ProxyPanel(wxWindow* parent, ConfigHolder* config, MyFrame* frame);
  ~ProxyPanel() override;

  void CreateControls();
  void LoadProxies();
  // Sets columns 0 to 2 of `row` from its entry; appends the row if missing.
  void UpdateListItem(int row);

  // Start-up: starts `row` again without a connectivity test.
  void StartProxy(int row);
  // The toolbar's start/stop tool.
  void ToggleProxy();

  // Commands of the context menu, also called by the main window.
  void OnAddProxy(wxCommandEvent& event);
  void OnEditProxy(wxCommandEvent& event);
  void OnDeleteProxy(wxCommandEvent& event);
  void OnProxyStart(wxCommandEvent& event);
  void OnProxyStop(wxCommandEvent& event);
  void OnMoveUp(wxCommandEvent& event);
  void OnMoveDown(wxCommandEvent& event);

  void OnServerConnectivityResult(wxNetworkTestEvent& event);

  void HandleItemSelected();
  void HandleItemDeselected();
  void HandleItemDeleted();
  void HandleProxyStart();
  void HandleProxyStop();

  // Exchanges the contents of rows `a` and `b` in the list only.
  void SwapListItems(wxListView* list, int a, int b);

  ConfigHolder* m_config;
  MyFrame* m_frame;
  ConnectivityTester* m_tester = nullptr;
  wxStaticText* m_headerText = nullptr;
  wxListView* m_listCtrl = nullptr;
  wxMenu* m_popupMenu = nullptr;
  std::int32_t m_selectedRow = -1;
  std::int32_t m_runningRow = -1;
  std::int32_t m_rowToDelete = -1;

 private:
  void OnSize(wxSizeEvent& event);
  void OnItemSelected(wxListEvent& event);
  void OnItemDeselected(wxListEvent& event);
  void OnItemActivated(wxListEvent& event);
  void OnItemRightClick(wxListEvent& event);
  void OnRightDown(wxMouseEvent& event);

  // Start/stop tool: enabled state, label (empty: unchanged) and icon.
  void SetToggleTool(bool enabled, const wxString& label, int icon);
  void SetToggleToolLook(const wxString& label, int icon);
  void ShowPopupMenu();
  // Moves the selected row and its entry by `offset` (-1 up, +1 down).
  void MoveSelectedRow(int offset);
  // Sets one column of `row`; a row that does not exist is left alone.
  void SetColumnText(int row, int column, const wxString& text);
  // Row of the list's first selected item, -1 when none.
  int FirstSelectedRow() const;
  // Name of entry `row`, as stored (UTF-8); empty for a row past the end.
  std::string EntryName(int row) const;
};

#pragma once

#include <cstdint>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

class ConfigHolder;
class ProxyPanel;

// Modal editor of one server entry: adds a new entry at the end of the
// server list, or edits the row given to LoadProxy. Writes the store only
// when the user confirms valid input; never saves the file.
class ProxyConfigDialog : public wxDialog {
 public:
  ProxyConfigDialog(ProxyPanel* parent, ConfigHolder* config);
  ~ProxyConfigDialog() override;

  // Switches to edit mode for `row` and fills the controls from its entry.
  void LoadProxy(int row);

  void OnTypeChanged(wxCommandEvent& event);
  void OnOK(wxCommandEvent& event);
  // True when the input is acceptable; `port` then holds the parsed port.
  bool ValidateInput(std::uint32_t& port);

  wxPanel* CreateGeneralPanel();
  wxPanel* CreateShadowsocksPanel();
  wxPanel* CreateTrojanPanel();
  // Shows the settings page of `type` ("shadowsocks" or "trojan"), hides
  // the other one and fits the dialog to what is shown.
  void ShowSettingsPage(const wxString& type);

  wxPanel* m_generalPanel = nullptr;
  wxChoice* m_typeChoice = nullptr;
  wxTextCtrl* m_nameText = nullptr;
  wxTextCtrl* m_serverText = nullptr;
  wxTextCtrl* m_portText = nullptr;
  wxPanel* m_ssPanel = nullptr;
  wxChoice* m_cipherChoice = nullptr;
  wxTextCtrl* m_ssPasswordText = nullptr;
  wxPanel* m_trojanPanel = nullptr;
  wxTextCtrl* m_trojanPasswordText = nullptr;
  wxTextCtrl* m_sniText = nullptr;
  wxChoice* m_alpnChoice = nullptr;
  wxCheckBox* m_skipVerifyCheck = nullptr;
  wxButton* m_okButton = nullptr;
  wxButton* m_cancelButton = nullptr;
  ProxyPanel* m_proxyPanel;
  ConfigHolder* m_config;
  bool m_editMode = false;
  int m_editRow = -1;
};

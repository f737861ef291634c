/*
 * Provides a modal dialog that adds or edits one proxy entry in the shared config. The constructor
 * builds a general page plus one settings page per type, and the type choice keeps only the
 * selected type's page shown. LoadProxy switches to edit mode and fills the fields from a stored
 * row; without it, OnOK appends a new entry. OnOK validates the input, writes the entry under the
 * config mutex, and ends with OK only when an entry was written.
 */
#include "gui_wx/proxy_config_dialog.h"

#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/config_holder.h"
#include "gui_wx/proxy_panel.h"

namespace {

// Literals in this file are UTF-8; wxString's narrow constructor would
// decode them with the C library's locale instead.
wxString U8(const char* text) { return wxString::FromUTF8(text); }

// Looks up a translation of the UTF-8 text; with no translation, the text itself comes back.
wxString Tr(const char* text) { return wxGetTranslation(U8(text)); }

const char* const kTypeShadowsocks = "shadowsocks";
const char* const kTypeTrojan = "trojan";

// A base-10 integer the way strtol reads one, with the whole text consumed:
// leading white space, an optional sign, at least one ASCII digit, nothing
// after the digits. A value outside the signed 32-bit range is no number.
std::optional<std::int32_t> ParseWholeInt32(const std::string& text) {
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first_digit = i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stops once the magnitude exceeds INT_MAX + 1, the largest magnitude a negative int32 can
    // have, so long long never overflows. For example, "2147483649" is rejected at its tenth
    // digit, while "-2147483648" passes.
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  // Rejects text with no digit at all, such as "", "+" or "  ", and text with anything after the
  // digits, such as "80 " or "8a". Leading white space is accepted.
  if (i == first_digit || i != text.size()) return std::nullopt;
  if (negative) value = -value;
  // "2147483648" passes the loop but fails here, because only its negative form fits.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void ShowInputError(const char* message) { wxMessageBox(U8(message), U8("Error"), wxOK | wxICON_ERROR, nullptr); }

// Selects the item of `choice` equal to `text` without regard to case;
// leaves the selection alone when none is.
void SelectMatching(wxChoice* choice, const std::string& text) {
  // Matches without regard to case; for example, "AES-128-GCM" selects "aes-128-gcm".
  const wxString wanted = wxString::FromUTF8(text);
  for (unsigned i = 0; i < choice->GetCount(); ++i) {
    if (choice->GetString(i).IsSameAs(wanted, false)) {
      choice->SetSelection(static_cast<int>(i));
      return;
    }
  }
}

struct PageParts {
  wxPanel* page;
  wxFlexGridSizer* grid;
};

// Each page is a panel holding a titled box around a two-column grid with 10-pixel gaps, labels on
// the left and fields on the right. Column 1 grows, so the fields take any extra width.
PageParts MakePage(wxWindow* parent, const char* label) {
  auto* page = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, page, Tr(label));
  auto* grid = new wxFlexGridSizer(2, 10, 10);
  grid->AddGrowableCol(1);
  box->Add(grid, 1, wxEXPAND | wxALL, 5);
  page->SetSizer(box);
  return {page, grid};
}

void AddLabel(const PageParts& parts, const char* label) {
  // Labels and fields must be added in pairs, because the grid fills row by row across its two
  // columns.
  parts.grid->Add(new wxStaticText(parts.page, wxID_ANY, Tr(label)), 0, wxALIGN_CENTER_VERTICAL);
}

template <class Field>
Field* AddField(const PageParts& parts, Field* field) {
  parts.grid->Add(field, 0, wxEXPAND);
  return field;
}

wxChoice* MakeChoice(wxWindow* page, std::initializer_list<const char*> items) {
  wxArrayString texts;
  for (const char* item : items) texts.Add(U8(item));
  auto* choice = new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, texts);
  // Starts on the first item, so every choice made here has a selection.
  choice->SetSelection(0);
  return choice;
}

}  // namespace

ProxyConfigDialog::ProxyConfigDialog(ProxyPanel* parent, ConfigHolder* config)
    : wxDialog(parent, wxID_ANY, Tr("编辑"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_proxyPanel(parent),
      m_config(config) {
  // The three pages are stacked vertically; ShowSettingsPage then hides the type pages that do not
  // apply.
  auto* top = new wxBoxSizer(wxVERTICAL);
  m_generalPanel = CreateGeneralPanel();
  top->Add(m_generalPanel, 0, wxEXPAND | wxALL, 5);
  m_ssPanel = CreateShadowsocksPanel();
  top->Add(m_ssPanel, 0, wxEXPAND | wxALL, 5);
  m_trojanPanel = CreateTrojanPanel();
  top->Add(m_trojanPanel, 0, wxEXPAND | wxALL, 5);

  m_okButton = new wxButton(this, wxID_OK, Tr("确定"));
  m_cancelButton = new wxButton(this, wxID_CANCEL, Tr("取消"));
  auto* buttons = new wxStdDialogButtonSizer();
  buttons->AddButton(m_okButton);
  buttons->AddButton(m_cancelButton);
  buttons->Realize();

  // Bound on the button itself and never skipped: the dialog ends with OK
  // only once the input has been checked and stored.
  m_okButton->Bind(wxEVT_BUTTON, &ProxyConfigDialog::OnOK, this);

  top->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
  SetSizer(top);

  m_typeChoice->Bind(wxEVT_CHOICE, &ProxyConfigDialog::OnTypeChanged, this);

  // Starts on the shadowsocks page, matching the type choice's default selection 0.
  ShowSettingsPage(kTypeShadowsocks);

  SetMinSize(wxSize(400, 300));
  Layout();
  // Fit after Layout sizes the dialog to the pages that are shown, no smaller than the 400 x 300
  // minimum.
  Fit();
  CentreOnParent(wxBOTH);
}

ProxyConfigDialog::~ProxyConfigDialog() = default;

wxPanel* ProxyConfigDialog::CreateGeneralPanel() {
  PageParts parts = MakePage(this, "通用");
  AddLabel(parts, "类型");
  m_typeChoice = AddField(parts, MakeChoice(parts.page, {kTypeShadowsocks, kTypeTrojan}));
  AddLabel(parts, "名称");
  m_nameText = AddField(parts, new wxTextCtrl(parts.page, wxID_ANY));
  AddLabel(parts, "地址");
  m_serverText = AddField(parts, new wxTextCtrl(parts.page, wxID_ANY));
  AddLabel(parts, "端口");
  m_portText = AddField(parts, new wxTextCtrl(parts.page, wxID_ANY));
  return parts.page;
}

wxPanel* ProxyConfigDialog::CreateShadowsocksPanel() {
  PageParts parts = MakePage(this, "shadowsocks");
  AddLabel(parts, "加密");
  m_cipherChoice = AddField(
      parts, MakeChoice(parts.page, {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}));
  AddLabel(parts, "密码");
  m_ssPasswordText = AddField(
      parts, new wxTextCtrl(parts.page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD));
  return parts.page;
}

wxPanel* ProxyConfigDialog::CreateTrojanPanel() {
  PageParts parts = MakePage(this, "Trojan");
  AddLabel(parts, "密码");
  m_trojanPasswordText = AddField(
      parts, new wxTextCtrl(parts.page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD));
  AddLabel(parts, "SNI");
  m_sniText = AddField(parts, new wxTextCtrl(parts.page, wxID_ANY));
  AddLabel(parts, "Alpn");
  m_alpnChoice = AddField(
      parts, MakeChoice(parts.page, {"h2", "h3", "http/1.1", "h3, h2", "h2, http/1.1", "h3, h2, http/1.1"}));
  parts.grid->Add(new wxStaticText(parts.page, wxID_ANY, wxEmptyString));
  m_skipVerifyCheck = new wxCheckBox(parts.page, wxID_ANY, Tr("跳过证书验证"));
  m_skipVerifyCheck->SetValue(false);
  parts.grid->Add(m_skipVerifyCheck, 0, wxALIGN_CENTER_VERTICAL);
  return parts.page;
}

// Hides both type pages, then shows at most one, so an unknown type leaves both hidden. Layout and
// Fit resize the dialog because the pages differ in height.
void ProxyConfigDialog::ShowSettingsPage(const wxString& type) {
  m_ssPanel->Hide();
  m_trojanPanel->Hide();
  if (type == kTypeShadowsocks) {
    m_ssPanel->Show();
  } else if (type == kTypeTrojan) {
    m_trojanPanel->Show();
  }
  Layout();
  Fit();
}

void ProxyConfigDialog::OnTypeChanged(wxCommandEvent&) { ShowSettingsPage(m_typeChoice->GetStringSelection()); }

// Must be called before the dialog is shown in order to edit. It sets edit mode even for an
// out-of-range row, so OnOK never appends in that case.
void ProxyConfigDialog::LoadProxy(int row) {
  m_editMode = true;
  m_editRow = row;

  const auto& proxies = m_config->program_config.proxy_config().proxies();
  if (row < 0 || row >= proxies.size()) return;  // OnOK then writes nothing
  // The entry is copied by value, so later changes to the list do not affect the fields filled
  // here.
  const AppConfig::Proxy entry = proxies.Get(row);

  m_nameText->SetValue(wxString::FromUTF8(entry.name()));
  m_serverText->SetValue(wxString::FromUTF8(entry.server()));
  // The port is written in decimal, the form ParseWholeInt32 reads back.
  m_portText->SetValue(wxString::Format("%u", static_cast<unsigned>(entry.port())));

  // A stored type matching no item leaves the choice at its current selection, while
  // ShowSettingsPage, given that type, shows neither page.
  SelectMatching(m_typeChoice, entry.type());
  ShowSettingsPage(wxString::FromUTF8(entry.type()));

  if (entry.type() == kTypeShadowsocks) {
    // A missing sub-message is read as a default-constructed one: empty strings and false.
    const AppConfig::Shadowsocks ss = entry.has_shadowsocks() ? entry.shadowsocks() : AppConfig::Shadowsocks();
    SelectMatching(m_cipherChoice, ss.cipher());
    m_ssPasswordText->SetValue(wxString::FromUTF8(ss.password()));
  } else if (entry.type() == kTypeTrojan) {
    const AppConfig::trojan trojan = entry.has_trojan() ? entry.trojan() : AppConfig::trojan();
    m_trojanPasswordText->SetValue(wxString::FromUTF8(trojan.password()));
    m_sniText->SetValue(wxString::FromUTF8(trojan.sni()));
    SelectMatching(m_alpnChoice, trojan.alpn());
    m_skipVerifyCheck->SetValue(trojan.skip_verify());
  }
}

// Checks run in order and stop at the first failure with a message box. `port` is written only on
// success; for example, " 8080" passes, while "8080 ", "0" and "70000" fail.
bool ProxyConfigDialog::ValidateInput(std::uint32_t& port) {
  spdlog::info("Check Input Start.");
  if (m_nameText->GetValue().empty()) {
    ShowInputError("Name cannot be empty");
    return false;
  }
  if (m_serverText->GetValue().empty()) {
    ShowInputError("Server cannot be empty");
    return false;
  }
  if (m_portText->GetValue().empty()) {
    ShowInputError("Port cannot be empty");
    return false;
  }
  const std::optional<std::int32_t> number = ParseWholeInt32(m_portText->GetValue().utf8_string());
  if (!number) {
    ShowInputError("Port must be a number");
    return false;
  }
  if (*number < 1 || *number > 65535) {
    ShowInputError("Port must be between 1 and 65535");
    return false;
  }
  // Only the selected type's fields are checked. Cipher and ALPN always have a selection, because
  // MakeChoice selects item 0.
  const wxString type = m_typeChoice->GetStringSelection();
  if (type == kTypeShadowsocks) {
    if (m_ssPasswordText->GetValue().empty()) {
      ShowInputError("Password cannot be empty");
      return false;
    }
  } else if (type == kTypeTrojan) {
    if (m_trojanPasswordText->GetValue().empty()) {
      ShowInputError("Password cannot be empty");
      return false;
    }
    if (m_sniText->GetValue().empty()) {
      ShowInputError("SNI cannot be empty");
      return false;
    }
  }
  spdlog::info("Check Input Done.");
  port = static_cast<std::uint32_t>(*number);
  return true;
}

// Returning without EndModal after a failed check keeps the dialog open so the input can be
// corrected.
void ProxyConfigDialog::OnOK(wxCommandEvent&) {
  std::uint32_t port = 0;
  if (!ValidateInput(port)) return;

  const std::string type = m_typeChoice->GetStringSelection().utf8_string();
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    AppConfig::ProxyConfig* list = m_config->program_config.mutable_proxy_config();
    AppConfig::Proxy* entry = nullptr;
    // Add mode appends a new entry at the end of the list, and edit mode overwrites its row in
    // place.
    if (!m_editMode) {
      entry = list->add_proxies();
    } else if (m_editRow >= 0 && m_editRow < list->proxies_size()) {
      entry = list->mutable_proxies(m_editRow);
    }
    if (entry) {
      entry->set_name(m_nameText->GetValue().utf8_string());
      entry->set_type(type);
      entry->set_server(m_serverText->GetValue().utf8_string());
      entry->set_port(port);
      spdlog::info("Button Clicked.");
      // Any type other than shadowsocks is written as trojan; the type choice offers only these
      // two.
      if (type == kTypeShadowsocks) {
        AppConfig::Shadowsocks* ss = entry->mutable_shadowsocks();
        ss->set_cipher(m_cipherChoice->GetStringSelection().utf8_string());
        ss->set_password(m_ssPasswordText->GetValue().utf8_string());
      } else {
        AppConfig::trojan* trojan = entry->mutable_trojan();
        trojan->set_password(m_trojanPasswordText->GetValue().utf8_string());
        trojan->set_sni(m_sniText->GetValue().utf8_string());
        trojan->set_alpn(m_alpnChoice->GetStringSelection().utf8_string());
        trojan->set_skip_verify(m_skipVerifyCheck->GetValue());
      }
    }
    // Computed while the lock is held; EndModal runs after the lock is released.
    written = entry != nullptr;
  }
  // An edit of a row that indexes no entry writes nothing.
  EndModal(written ? wxID_OK : wxID_CANCEL);
}

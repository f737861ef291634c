// The server editor as the user meets it from the server list: its pages,
// what it loads, what it refuses, and what it stores and saves.

#include <optional>
#include <string>
#include <vector>

#include "tests/gui/panel_test_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using testsupport::ClickButton;
using testsupport::DialogDriver;
using testsupport::PanelWindow;
using testsupport::PumpUntil;
using testsupport::SsEntry;
using testsupport::TrojanEntry;
using testsupport::U8;
using testsupport::W;

// Runs during static initialisation, before any test; the bool only forces the call.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Each save of the config writes one line containing this text, so the count equals the number of
// saves.
int SaveCount(const testsupport::LogCapture& log) { return log.CountContaining("Successfully saved to file"); }

// What the user types and picks; null leaves a control as it is.
struct Input {
  const char* type = nullptr;
  const char* name = nullptr;
  const char* server = nullptr;
  const char* port = nullptr;
  const char* cipher = nullptr;
  const char* ss_password = nullptr;
  const char* trojan_password = nullptr;
  const char* sni = nullptr;
  const char* alpn = nullptr;
  std::optional<bool> skip_verify;
};

// The type is chosen first, as a user would; because hidden pages keep their text, fields on the
// other page still receive their values.
void Type(ProxyConfigDialog* d, const Input& in) {
  if (in.type) testsupport::Choose(d->m_typeChoice, in.type);
  if (in.name) d->m_nameText->SetValue(W(in.name));
  if (in.server) d->m_serverText->SetValue(W(in.server));
  if (in.port) d->m_portText->SetValue(W(in.port));
  if (in.cipher) testsupport::Choose(d->m_cipherChoice, in.cipher);
  if (in.ss_password) d->m_ssPasswordText->SetValue(W(in.ss_password));
  if (in.trojan_password) d->m_trojanPasswordText->SetValue(W(in.trojan_password));
  if (in.sni) d->m_sniText->SetValue(W(in.sni));
  if (in.alpn) testsupport::Choose(d->m_alpnChoice, in.alpn);
  if (in.skip_verify) d->m_skipVerifyCheck->SetValue(*in.skip_verify);
}

// Input that passes every check; tests change one field of it to make it fail.
Input ValidSs() {
  Input in;
  in.type = "shadowsocks";
  in.name = "new ss";
  in.server = "127.0.0.1";
  in.port = "8388";
  in.cipher = "chacha20-ietf-poly1305";
  in.ss_password = "ss-typed-secret";
  return in;
}

// What the editor showed when it opened.
struct Shown {
  std::string type, name, server, port, cipher, ss_password, trojan_password, sni, alpn;
  bool skip_verify = false;
  bool ss_page = false;
  bool trojan_page = false;
  bool ok_enabled = false;
};

// Captures page visibility and whether OK is enabled, along with every field.
Shown Read(ProxyConfigDialog* d) {
  Shown s;
  s.type = U8(d->m_typeChoice->GetStringSelection());
  s.name = U8(d->m_nameText->GetValue());
  s.server = U8(d->m_serverText->GetValue());
  s.port = U8(d->m_portText->GetValue());
  s.cipher = U8(d->m_cipherChoice->GetStringSelection());
  s.ss_password = U8(d->m_ssPasswordText->GetValue());
  s.trojan_password = U8(d->m_trojanPasswordText->GetValue());
  s.sni = U8(d->m_sniText->GetValue());
  s.alpn = U8(d->m_alpnChoice->GetStringSelection());
  s.skip_verify = d->m_skipVerifyCheck->GetValue();
  s.ss_page = d->m_ssPanel->IsShown();
  s.trojan_page = d->m_trojanPanel->IsShown();
  s.ok_enabled = d->m_okButton->IsEnabled();
  return s;
}

// Items in the order of the choice.
std::vector<std::string> Items(wxChoice* choice) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < choice->GetCount(); ++i) out.push_back(U8(choice->GetString(i)));
  return out;
}

// -------------------------------------------------------------- the dialog

TEST(EditorDialog, PagesControlsAndTheTypeSwitch) {
  DialogDriver dialogs;
  PanelWindow w;
  bool checked = false;
  // The driver calls this while the editor is shown modally; the driver cancels an editor that is
  // still open when the callback returns.
  dialogs.editor = [&](ProxyConfigDialog* d) {
    checked = true;
    EXPECT_TRUE(d->IsModal());
    EXPECT_EQ(U8(d->GetTitle()), "编辑");
    EXPECT_EQ(d->m_okButton->GetId(), wxID_OK);
    EXPECT_EQ(U8(d->m_okButton->GetLabel()), "确定");
    EXPECT_EQ(d->m_cancelButton->GetId(), wxID_CANCEL);
    EXPECT_EQ(U8(d->m_cancelButton->GetLabel()), "取消");
    // Opened through add, so not in edit mode.
    EXPECT_FALSE(d->m_editMode);
    EXPECT_EQ(Items(d->m_typeChoice), (std::vector<std::string>{"shadowsocks", "trojan"}));
    EXPECT_EQ(Items(d->m_cipherChoice), (std::vector<std::string>{"aes-128-gcm", "aes-256-gcm",
                                                                  "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}));
    EXPECT_EQ(Items(d->m_alpnChoice),
              (std::vector<std::string>{"h2", "h3", "http/1.1", "h3, h2", "h2, http/1.1", "h3, h2, http/1.1"}));
    EXPECT_TRUE(d->m_ssPasswordText->HasFlag(wxTE_PASSWORD));
    EXPECT_TRUE(d->m_trojanPasswordText->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(d->m_nameText->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(U8(d->m_skipVerifyCheck->GetLabel()), "跳过证书验证");

    // The editor opens on the first item of each choice, with every text empty.
    const Shown start = Read(d);
    EXPECT_EQ(start.type, "shadowsocks");
    EXPECT_EQ(start.cipher, "aes-128-gcm");
    EXPECT_EQ(start.alpn, "h2");
    EXPECT_EQ(start.name + start.server + start.port + start.ss_password + start.trojan_password + start.sni, "");
    EXPECT_FALSE(start.skip_verify);
    EXPECT_TRUE(start.ss_page);
    EXPECT_FALSE(start.trojan_page);
    EXPECT_GE(d->GetSize().GetWidth(), 400);
    EXPECT_GE(d->GetSize().GetHeight(), 300);

    // The type choice shows one page at a time; hidden pages keep their text.
    d->m_ssPasswordText->SetValue("kept");
    testsupport::Choose(d->m_typeChoice, "trojan");
    EXPECT_FALSE(d->m_ssPanel->IsShown());
    EXPECT_TRUE(d->m_trojanPanel->IsShown());
    testsupport::Choose(d->m_typeChoice, "shadowsocks");
    EXPECT_TRUE(d->m_ssPanel->IsShown());
    EXPECT_FALSE(d->m_trojanPanel->IsShown());
    EXPECT_EQ(U8(d->m_ssPasswordText->GetValue()), "kept");
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));
  EXPECT_TRUE(checked);
  // Nothing is added: the callback pressed no button, so the editor was cancelled.
  EXPECT_EQ(w.Rows(), 0);
}

// ---------------------------------------------------------------- add

TEST(EditorAdd, ShadowsocksAndTrojanEntriesAreAppendedShownAndSaved) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ConfigWith({SsEntry("existing", "127.0.0.1", 9)}));

  dialogs.editor = [](ProxyConfigDialog* d) {
    Type(d, ValidSs());
    ClickButton(d->m_okButton);
    // An accepted editor is no longer modal.
    EXPECT_FALSE(d->IsModal());
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));

  dialogs.editor = [](ProxyConfigDialog* d) {
    Input in;
    in.type = "trojan";
    in.name = "new trojan";
    in.server = "localhost";
    in.port = "443";
    in.trojan_password = "tj-typed-secret";
    in.sni = "example.test";
    in.alpn = "h3, h2";
    in.skip_verify = true;
    Type(d, in);
    ClickButton(d->m_okButton);
  };
  // The context menu's add reaches the same editor.
  w.ContextCommand(ID_ADD_PROXY);

  EXPECT_EQ(dialogs.editors_shown(), 2);
  // The message is only built when the check fails, so the index is never read from an empty list.
  EXPECT_TRUE(dialogs.boxes().empty()) << dialogs.box_messages()[0];
  ASSERT_EQ(w.Rows(), 3);
  // New entries follow the existing row 0; the third column shows host:port.
  EXPECT_EQ(w.Cell(1, 0), "new ss");
  EXPECT_EQ(w.Cell(1, 1), "shadowsocks");
  EXPECT_EQ(w.Cell(1, 2), "127.0.0.1:8388");
  EXPECT_EQ(w.Cell(2, 0), "new trojan");
  EXPECT_EQ(w.Cell(2, 1), "trojan");
  EXPECT_EQ(w.Cell(2, 2), "localhost:443");

  const auto saved = w.Saved();
  ASSERT_EQ(saved.proxy_config().proxies_size(), 3);
  const auto& ss = saved.proxy_config().proxies(1);
  EXPECT_EQ(ss.name(), "new ss");
  EXPECT_EQ(ss.type(), "shadowsocks");
  EXPECT_EQ(ss.server(), "127.0.0.1");
  EXPECT_EQ(ss.port(), 8388u);
  ASSERT_TRUE(ss.has_shadowsocks());
  EXPECT_EQ(ss.shadowsocks().cipher(), "chacha20-ietf-poly1305");
  EXPECT_EQ(ss.shadowsocks().password(), "ss-typed-secret");
  const auto& tj = saved.proxy_config().proxies(2);
  EXPECT_EQ(tj.type(), "trojan");
  EXPECT_EQ(tj.port(), 443u);
  ASSERT_TRUE(tj.has_trojan());
  EXPECT_EQ(tj.trojan().password(), "tj-typed-secret");
  EXPECT_EQ(tj.trojan().sni(), "example.test");
  EXPECT_EQ(tj.trojan().alpn(), "h3, h2");
  EXPECT_TRUE(tj.trojan().skip_verify());
  // One save for each accepted editor.
  EXPECT_EQ(SaveCount(log), 2);

  // Each of these lines is logged once per OK press that passes validation.
  EXPECT_EQ(log.Count("Check Input Start."), 2);
  EXPECT_EQ(log.Count("Check Input Done."), 2);
  EXPECT_EQ(log.Count("Button Clicked."), 2);
  // Both typed passwords contain this text, so neither may appear anywhere in the log.
  EXPECT_EQ(log.Dump().find("typed-secret"), std::string::npos) << "a password reached the log";
}

TEST(EditorAdd, CancelAndRefusedInputAppendNothing) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());

  dialogs.editor = [](ProxyConfigDialog* d) {
    Type(d, ValidSs());
    ClickButton(d->m_cancelButton);
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));

  dialogs.editor = [](ProxyConfigDialog* d) {
    Input in = ValidSs();
    // Port 0 is refused, so the editor stays open.
    in.port = "0";
    Type(d, in);
    ClickButton(d->m_okButton);
    EXPECT_TRUE(d->IsModal());
    // the driver cancels what is left open
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));

  EXPECT_EQ(dialogs.editors_shown(), 2);
  EXPECT_EQ(w.Rows(), 3);
  EXPECT_EQ(w.store().program_config.proxy_config().proxies_size(), 3);
  EXPECT_EQ(SaveCount(log), 0);
  // Neither the cancel nor the refused OK wrote the config.
  EXPECT_FALSE(w.SavedSinceStart());
}

// ---------------------------------------------------------- validation

struct RefusedCase {
  const char* name;
  Input input;
  const char* message;
};

// Lets gtest print a case by its name.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Sets only the given fields; cipher, ALPN and the check box keep the editor's defaults.
Input Make(const char* type, const char* name, const char* server, const char* port, const char* ss_password,
           const char* trojan_password = nullptr, const char* sni = nullptr) {
  Input in;
  in.type = type;
  in.name = name;
  in.server = server;
  in.port = port;
  in.ss_password = ss_password;
  in.trojan_password = trojan_password;
  in.sni = sni;
  return in;
}

// The cases follow the order of the checks (name, server, port, password, SNI): each one fills the
// fields before the failing one; ss_password_empty also fills Trojan fields, which do not count
// for a Shadowsocks entry, and an empty Trojan password is reported before an empty SNI.
const RefusedCase kRefused[] = {
    {"all_empty", Make("shadowsocks", "", "", "", ""), "Name cannot be empty"},
    {"server_empty", Make("shadowsocks", "n", "", "", ""), "Server cannot be empty"},
    {"port_empty", Make("shadowsocks", "n", "h", "", "p"), "Port cannot be empty"},
    {"port_not_a_number", Make("shadowsocks", "n", "h", "80a", "p"), "Port must be a number"},
    {"port_out_of_range", Make("shadowsocks", "n", "h", "65536", "p"), "Port must be between 1 and 65535"},
    {"ss_password_empty", Make("shadowsocks", "n", "h", "1", "", "tj", "sni"), "Password cannot be empty"},
    {"trojan_password_and_sni_empty", Make("trojan", "n", "h", "1", "ss", "", ""), "Password cannot be empty"},
    {"trojan_sni_empty", Make("trojan", "n", "h", "1", "", "tj", ""), "SNI cannot be empty"},
};

class EditorRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EditorRefusedTest, ShowsTheFirstFailingCheckAndStaysOpen) {
  const RefusedCase& c = GetParam();
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  bool stayed_open = false;
  std::string name_after;
  dialogs.editor = [&](ProxyConfigDialog* d) {
    Type(d, c.input);
    ClickButton(d->m_okButton);
    // Still modal after OK means the input was refused.
    stayed_open = d->IsModal();
    name_after = U8(d->m_nameText->GetValue());
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));

  ASSERT_EQ(dialogs.boxes().size(), 1u);
  EXPECT_EQ(dialogs.boxes()[0].message, c.message);
  EXPECT_EQ(dialogs.boxes()[0].caption, "Error");
  // Only the button and icon bits are compared: an OK button and the error icon, with no cancel or
  // yes/no.
  EXPECT_EQ(dialogs.boxes()[0].style & (wxOK | wxCANCEL | wxYES_NO | wxICON_ERROR), wxOK | wxICON_ERROR);
  EXPECT_TRUE(stayed_open);
  EXPECT_EQ(name_after, c.input.name) << "typed text is kept";
  EXPECT_EQ(w.store().program_config.proxy_config().proxies_size(), 3);
  EXPECT_EQ(w.Rows(), 3);
  // Validation started once and stopped before finishing, so the entry was neither stored nor
  // saved.
  EXPECT_EQ(log.Count("Check Input Start."), 1);
  EXPECT_EQ(log.Count("Check Input Done."), 0);
  EXPECT_EQ(log.Count("Button Clicked."), 0);
  EXPECT_EQ(SaveCount(log), 0);
}

// Each test instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Table, EditorRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

struct PortCase {
  const char* text;
  // 0 can stand for "refused" because port 0 is never accepted.
  int stored;           // the port stored when accepted, 0: refused
  const char* message;  // when refused
};

const char* const kNotANumber = "Port must be a number";
const char* const kRange = "Port must be between 1 and 65535";

// Leading blanks, a plus sign and leading zeros are accepted ("08080" reads as decimal 8080);
// trailing text, hexadecimal and a lone sign are refused as not a number; numbers outside int
// range are refused as not a number, while int values outside 1 to 65535 get the range message.
const PortCase kPorts[] = {
    {"8080", 8080, nullptr},
    {" 8080", 8080, nullptr},
    {"\t8080", 8080, nullptr},
    {"+8080", 8080, nullptr},
    {"08080", 8080, nullptr},
    {"1", 1, nullptr},
    {"65535", 65535, nullptr},
    {"8080 ", 0, kNotANumber},
    {"80a", 0, kNotANumber},
    {"0x50", 0, kNotANumber},
    {"+", 0, kNotANumber},
    {" ", 0, kNotANumber},
    {"１２３", 0, kNotANumber},  // full-width digits are not ASCII digits
    {"99999999999", 0, kNotANumber},
    {"-99999999999", 0, kNotANumber},
    {"", 0, "Port cannot be empty"},
    {"0", 0, kRange},
    {"-1", 0, kRange},
    {"65536", 0, kRange},
    {"2147483647", 0, kRange},
    {"-2147483648", 0, kRange},
};

TEST(EditorPort, TextsAreReadTheWayStrtolReadsThem) {
  DialogDriver dialogs;
  // One window serves every case, so rows accumulate from case to case.
  PanelWindow w;
  for (const auto& c : kPorts) {
    SCOPED_TRACE(std::string("port text \"") + c.text + "\"");
    // Counts are taken before each case because boxes and rows carry over from earlier cases.
    const std::size_t boxes_before = dialogs.boxes().size();
    const int rows_before = w.Rows();
    dialogs.editor = [&](ProxyConfigDialog* d) {
      Input in = ValidSs();
      in.port = c.text;
      Type(d, in);
      ClickButton(d->m_okButton);
    };
    ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));
    if (c.stored) {
      EXPECT_EQ(dialogs.boxes().size(), boxes_before);
      ASSERT_EQ(w.Rows(), rows_before + 1);
      // An accepted port is appended as the row at index rows_before.
      EXPECT_EQ(w.store().program_config.proxy_config().proxies(rows_before).port(), static_cast<uint32_t>(c.stored));
    } else {
      ASSERT_EQ(dialogs.boxes().size(), boxes_before + 1);
      EXPECT_EQ(dialogs.boxes().back().message, c.message);
      EXPECT_EQ(w.Rows(), rows_before);
    }
  }
}

// ---------------------------------------------------------------- edit

TEST(EditorEdit, LoadsTheEntryAndUpdatesOnlyItsNameTypeAndAddress) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  auto config = testsupport::ConfigWith(
      {SsEntry("alpha", "127.0.0.1", 9), SsEntry("香港 01", "10.0.0.2", 8388, "aes-256-gcm", "secret-1")});
  PanelWindow w(config);
  // Latency and status texts of the row, as a test result leaves them.
  w.list->SetItem(1, 3, "153 ms");
  w.list->SetItem(1, 4, W("连接成功，运行中"));
  // Edit works on the selected row.
  w.Select(1);

  Shown shown;
  dialogs.editor = [&](ProxyConfigDialog* d) {
    shown = Read(d);
    EXPECT_TRUE(d->m_editMode);
    // The editor knows which row it edits.
    EXPECT_EQ(d->m_editRow, 1);
    // Only name, server and port change; cipher and password stay as loaded.
    Input in;
    in.name = "九龙 02";
    in.server = "127.0.0.2";
    in.port = "8389";
    Type(d, in);
    ClickButton(d->m_okButton);
  };
  ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));

  EXPECT_EQ(shown.type, "shadowsocks");
  EXPECT_EQ(shown.name, "香港 01");
  EXPECT_EQ(shown.server, "10.0.0.2");
  EXPECT_EQ(shown.port, "8388");
  EXPECT_EQ(shown.cipher, "aes-256-gcm");
  EXPECT_EQ(shown.ss_password, "secret-1");
  EXPECT_TRUE(shown.ss_page);
  EXPECT_FALSE(shown.trojan_page);
  EXPECT_TRUE(shown.ok_enabled);

  EXPECT_EQ(w.Cell(1, 0), "九龙 02");
  EXPECT_EQ(w.Cell(1, 2), "127.0.0.2:8389");
  // Columns the editor does not write keep their texts.
  EXPECT_EQ(w.Cell(1, 3), "153 ms");
  EXPECT_EQ(w.Cell(1, 4), "连接成功，运行中");
  EXPECT_EQ(w.Cell(0, 0), "alpha");
  ASSERT_EQ(w.Rows(), 2);
  const auto saved = w.Saved();
  const auto& e = saved.proxy_config().proxies(1);
  EXPECT_EQ(e.name(), "九龙 02");
  EXPECT_EQ(e.name(), std::string("\xE4\xB9\x9D\xE9\xBE\x99 02")) << "stored as UTF-8";
  EXPECT_EQ(e.server(), "127.0.0.2");
  EXPECT_EQ(e.port(), 8389u);
  // The untouched password is stored back unchanged.
  EXPECT_EQ(e.shadowsocks().password(), "secret-1");
  EXPECT_EQ(SaveCount(log), 1);

  // Shown back unchanged the next time.
  Shown again;
  // Nothing is pressed here, so the driver cancels this editor.
  dialogs.editor = [&](ProxyConfigDialog* d) { again = Read(d); };
  ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));
  EXPECT_EQ(again.name, "九龙 02");
  EXPECT_EQ(SaveCount(log), 1) << "a cancelled edit saves nothing";
}

TEST(EditorEdit, SwitchingATrojanEntryToShadowsocksDropsItsTrojanSettings) {
  DialogDriver dialogs;
  PanelWindow w(testsupport::ConfigWith({TrojanEntry("tj", "localhost", 443, "tj-pass", "sni.test", "h3", true)}));
  w.Select(0);

  // Back and forth, then cancel: the store keeps the Trojan entry.
  dialogs.editor = [](ProxyConfigDialog* d) {
    EXPECT_TRUE(d->m_trojanPanel->IsShown());
    // The edits happen without OK, so the driver cancels and the store must keep the entry.
    Type(d, Make("shadowsocks", nullptr, nullptr, nullptr, "x"));
    testsupport::Choose(d->m_typeChoice, "trojan");
    testsupport::Choose(d->m_typeChoice, "shadowsocks");
  };
  ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));
  ASSERT_TRUE(w.store().program_config.proxy_config().proxies(0).has_trojan());
  EXPECT_FALSE(w.SavedSinceStart());

  Shown shown;
  dialogs.editor = [&](ProxyConfigDialog* d) {
    shown = Read(d);
    Input in;
    in.type = "shadowsocks";
    in.cipher = "aes-256-gcm";
    in.ss_password = "ss-pass";
    Type(d, in);
    ClickButton(d->m_okButton);
  };
  ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));
  EXPECT_EQ(shown.type, "trojan");
  EXPECT_EQ(shown.trojan_password, "tj-pass");
  EXPECT_EQ(shown.sni, "sni.test");
  EXPECT_EQ(shown.alpn, "h3");
  EXPECT_TRUE(shown.skip_verify);

  // Both the in-memory store and the saved file are checked.
  for (const auto& entry : {w.store().program_config.proxy_config().proxies(0), w.Saved().proxy_config().proxies(0)}) {
    EXPECT_EQ(entry.type(), "shadowsocks");
    // Switching the type drops the Trojan settings instead of keeping them beside the new ones.
    EXPECT_FALSE(entry.has_trojan());
    ASSERT_TRUE(entry.has_shadowsocks());
    EXPECT_EQ(entry.shadowsocks().cipher(), "aes-256-gcm");
    EXPECT_EQ(entry.shadowsocks().password(), "ss-pass");
  }
  EXPECT_EQ(w.Cell(0, 1), "shadowsocks");
}

// Entries the editor did not write itself: other letter case, unknown
// items, settings of the other type, port 0.
struct LoadCase {
  const char* name;
  AppConfig::Proxy entry;
  Shown shown;             // type, cipher, alpn, pages, boxes
  const char* ok_message;  // pressing OK unchanged: the box, or null when accepted
  const char* stored_cipher;
  const char* stored_alpn;
};

// Takes the entry by value and returns a copy with only the type changed.
AppConfig::Proxy WithType(AppConfig::Proxy p, const char* type) {
  p.set_type(type);
  return p;
}

// push_back copies s, so later changes to s only affect the cases after it; texts in another
// letter case select the matching item, an unknown cipher or ALPN falls back to the first item and
// is stored that way, and an entry whose type does not match exactly has no page fields loaded, so
// OK is refused.
std::vector<LoadCase> LoadCases() {
  auto ss_upper = SsEntry("ss", "h", 1, "AES-256-GCM", "pw");
  auto ss_unknown = SsEntry("ss", "h", 1, "rc4-md5", "pw");
  auto tj_upper = TrojanEntry("tj", "h", 1, "pw", "sni", "H3, H2");
  auto tj_unknown = TrojanEntry("tj", "h", 1, "pw", "sni", "spdy/3");
  auto ss_with_trojan_settings = WithType(TrojanEntry("x", "h", 1, "pw", "sni", "h3", true), "shadowsocks");
  auto port0 = SsEntry("p0", "h", 0, "aes-128-gcm", "pw");
  Shown s;
  std::vector<LoadCase> cases;
  s = {};
  s.type = "shadowsocks", s.cipher = "aes-256-gcm", s.alpn = "h2", s.ss_page = true;
  s.ss_password = "pw", s.port = "1";
  cases.push_back({"cipher_in_other_case", ss_upper, s, nullptr, "aes-256-gcm", nullptr});
  s.cipher = "aes-128-gcm";
  cases.push_back({"unknown_cipher", ss_unknown, s, nullptr, "aes-128-gcm", nullptr});
  s = {};
  s.type = "trojan", s.cipher = "aes-128-gcm", s.alpn = "h3, h2", s.trojan_page = true;
  s.trojan_password = "pw", s.sni = "sni", s.port = "1";
  cases.push_back({"alpn_in_other_case", tj_upper, s, nullptr, nullptr, "h3, h2"});
  s.alpn = "h2";
  cases.push_back({"unknown_alpn", tj_unknown, s, nullptr, nullptr, "h2"});
  s = {};
  s.type = "trojan", s.cipher = "aes-128-gcm", s.alpn = "h2", s.port = "1";
  cases.push_back({"type_in_other_case", WithType(tj_upper, "Trojan"), s, "Password cannot be empty", nullptr, nullptr});
  s.type = "shadowsocks";
  cases.push_back({"unknown_type", WithType(tj_upper, "vmess"), s, "Password cannot be empty", nullptr, nullptr});
  s = {};
  s.type = "shadowsocks", s.cipher = "aes-128-gcm", s.alpn = "h2", s.ss_page = true, s.port = "1";
  cases.push_back({"settings_of_the_other_type", ss_with_trojan_settings, s, "Password cannot be empty", nullptr,
                   nullptr});
  s = {};
  s.type = "shadowsocks", s.cipher = "aes-128-gcm", s.alpn = "h2", s.ss_page = true, s.port = "0";
  s.ss_password = "pw";
  cases.push_back({"port_zero", port0, s, "Port must be between 1 and 65535", nullptr, nullptr});
  return cases;
}

TEST(EditorEdit, EntriesFromElsewhereLoadAndValidateAsShown) {
  for (const LoadCase& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    // A fresh driver and window for each case, so boxes and saves do not carry over.
    DialogDriver dialogs;
    PanelWindow w(testsupport::ConfigWith({c.entry}));
    w.Select(0);
    Shown shown;
    dialogs.editor = [&](ProxyConfigDialog* d) {
      shown = Read(d);
      ClickButton(d->m_okButton);
    };
    ASSERT_TRUE(w.ClickTool(ID_EDIT_PROXY));
    EXPECT_EQ(shown.type, c.shown.type);
    EXPECT_EQ(shown.cipher, c.shown.cipher);
    EXPECT_EQ(shown.alpn, c.shown.alpn);
    EXPECT_EQ(shown.ss_page, c.shown.ss_page);
    EXPECT_EQ(shown.trojan_page, c.shown.trojan_page);
    EXPECT_EQ(shown.port, c.shown.port);
    EXPECT_EQ(shown.ss_password, c.shown.ss_password);
    EXPECT_EQ(shown.trojan_password, c.shown.trojan_password);
    EXPECT_EQ(shown.sni, c.shown.sni);
    // Every case expects the box unticked, including the Shadowsocks entry whose stored Trojan
    // settings have skip_verify set.
    EXPECT_FALSE(shown.skip_verify);
    if (c.ok_message) {
      ASSERT_EQ(dialogs.boxes().size(), 1u);
      EXPECT_EQ(dialogs.boxes()[0].message, c.ok_message);
      EXPECT_FALSE(w.SavedSinceStart());
    } else {
      EXPECT_TRUE(dialogs.boxes().empty());
      const auto e = w.Saved().proxy_config().proxies(0);
      if (c.stored_cipher) {
        EXPECT_EQ(e.shadowsocks().cipher(), c.stored_cipher);
      }
      if (c.stored_alpn) {
        EXPECT_EQ(e.trojan().alpn(), c.stored_alpn);
      }
    }
  }
}

TEST(EditorEdit, TextsAreStoredExactlyAsTyped) {
  DialogDriver dialogs;
  PanelWindow w;
  dialogs.editor = [](ProxyConfigDialog* d) {
    Input in = ValidSs();
    // Spaces only still count as a name: texts are not trimmed before the checks or before
    // storing.
    in.name = "   ";
    in.server = " Host.Example ";
    in.ss_password = " Pa ss ";
    Type(d, in);
    ClickButton(d->m_okButton);
  };
  ASSERT_TRUE(w.ClickTool(ID_ADD_PROXY));
  ASSERT_EQ(w.Rows(), 1);
  const auto e = w.Saved().proxy_config().proxies(0);
  EXPECT_EQ(e.name(), "   ");
  EXPECT_EQ(e.server(), " Host.Example ");
  EXPECT_EQ(e.shadowsocks().password(), " Pa ss ");
}

// ---------------------------------------------------------- double click

TEST(EditorActivate, DoubleClickEditsAnyRowButTheRunningOne) {
  testsupport::LogCapture log;
  DialogDriver dialogs;
  PanelWindow w(testsupport::ThreeServers());
  w.Select(0);
  ASSERT_TRUE(w.ClickTool(ID_TOGGLE_PROXY));  // alpha runs
  // Starting alpha runs a connectivity test that fails straight away and shows one box.
  ASSERT_TRUE(PumpUntil([&] { return dialogs.boxes().size() == 1; }));  // its test fails at once
  const int saves = SaveCount(log);

  Shown running;
  // Starts true, so a false afterwards shows that ClickButton did not press OK.
  bool ok_pressed = true;
  dialogs.editor = [&](ProxyConfigDialog* d) {
    running = Read(d);
    d->m_nameText->SetValue("changed");
    ok_pressed = ClickButton(d->m_okButton);
  };
  wxUIActionSimulator sim;
  sim.MouseMove(testsupport::RowScreenPoint(w.list, 0));
  // Lets the pointer move be processed before the double click.
  testsupport::PumpFor(std::chrono::milliseconds(50));
  sim.MouseDblClick();
  // The editor runs modally inside the dispatch of the click.
  ASSERT_TRUE(PumpUntil([&] { return dialogs.editors_shown() == 1; }));
  // OK is disabled for the running entry, so the change cannot be stored.
  EXPECT_FALSE(running.ok_enabled);
  EXPECT_FALSE(ok_pressed);
  EXPECT_EQ(running.name, "alpha") << "the running entry is shown";
  EXPECT_EQ(w.Cell(0, 0), "alpha");
  EXPECT_EQ(SaveCount(log), saves);

  Shown other;
  dialogs.editor = [&](ProxyConfigDialog* d) {
    other = Read(d);
    d->m_nameText->SetValue(W("第二"));
    ClickButton(d->m_okButton);
  };
  sim.MouseMove(testsupport::RowScreenPoint(w.list, 2));
  testsupport::PumpFor(std::chrono::milliseconds(50));
  sim.MouseDblClick();
  ASSERT_TRUE(PumpUntil([&] { return dialogs.editors_shown() == 2 && w.Cell(2, 0) == "第二"; }));
  EXPECT_TRUE(other.ok_enabled);
  EXPECT_EQ(other.name, "gamma");
  // The double click also selects the row it edits.
  EXPECT_EQ(w.panel->m_selectedRow, 2);
  EXPECT_EQ(w.list->GetFirstSelected(), 2);
  // Row 0 keeps the status text its failed test left.
  EXPECT_EQ(w.Cell(0, 4), "连接失败") << "other rows keep their texts";
  EXPECT_EQ(SaveCount(log), saves + 1);
  EXPECT_EQ(w.Saved().proxy_config().proxies(2).name(), "第二");
}

}  // namespace

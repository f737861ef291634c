// Start with the session: the autostart entry follows the File item and the
// saved flag, in a temporary XDG folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <wx/stdpaths.h>

#include "platform/gui/autostart_run_key.h"
#include "tests/gui/panel_test_fixture.h"

namespace {

using testsupport::PanelWindow;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Initialising a namespace-scope constant runs InstallPanelTestEnvironment during static
// initialisation, so the environment is in place before any test in this file starts.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// Points XDG_CONFIG_HOME at a folder of its own for one test.
class AutostartTest : public ::testing::Test {
 protected:
  // Keeps any earlier XDG_CONFIG_HOME in old_ and overwrites it with this test's temporary folder,
  // so entries the frame writes or removes land there and never in the user's real configuration.
  void SetUp() override {
    const char* old = getenv("XDG_CONFIG_HOME");
    if (old) old_ = old;
    setenv("XDG_CONFIG_HOME", xdg_.path().c_str(), 1);
  }
  // Puts back the kept value, or unsets the variable when there was none, so later tests see the
  // environment as it was.
  void TearDown() override {
    if (old_)
      setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

  // The entry's expected location is the autostart subfolder of the temporary XDG folder, under a
  // fixed file name.
  std::filesystem::path Entry() const { return xdg_.path() / "autostart" / "Quillmere.desktop"; }
  bool EntryExists() const { return std::filesystem::exists(Entry()); }
  void PutEntry(const std::string& text) {
    std::filesystem::create_directories(Entry().parent_path());
    WriteFile(Entry(), text);
  }
  // This is the exact text expected for an entry that points at the running executable, which
  // under test is the test binary; its Exec path is in double quotes.
  static std::string OurEntry() {
    const std::string exe = wxStandardPaths::Get().GetExecutablePath().utf8_string();
    return "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=\"" + exe + "\"\nTerminal=false\n";
  }
  // Builds a saved configuration with only the autostart flag and running_index set; it serves
  // both as a window's starting config and as file content.
  static AppConfig::ProgramConfig Saved(bool auto_start) {
    AppConfig::ProgramConfig config;
    config.mutable_gui_config()->set_auto_start(auto_start);
    config.mutable_gui_config()->set_running_index(-1);
    return config;
  }
  // Returns 0 when stat fails, for example for a missing file. The tests read a changed inode as
  // the file having been saved again, and they back this up with a byte comparison.
  static ino_t Inode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Delivers the File menu command straight to the frame's handlers with no menu open; each call
  // flips the setting once.
  static void ChooseAutostart(MyFrame* frame) {
    wxCommandEvent command(wxEVT_MENU, ID_AUTO_START);
    frame->ProcessWindowEvent(command);
  }

  TempDir xdg_;
  std::optional<std::string> old_;
};

// The test starts with the flag off and no entry. One command writes the entry, shows the tick
// (icon 4) and saves the flag, and a second command reverses all three, leaving the item with no
// bitmap.
TEST_F(AutostartTest, OnWritesTheEntryAndOffDeletesIt) {
  PanelWindow window(Saved(false));
  MyFrame* frame = window.frame;
  EXPECT_FALSE(EntryExists());
  EXPECT_FALSE(frame->m_autoStartItem->GetBitmapBundle().IsOk());

  ChooseAutostart(frame);
  ASSERT_TRUE(EntryExists());
  EXPECT_EQ(ReadFile(Entry()), OurEntry());
  EXPECT_TRUE(frame->m_autoStartItem->GetBitmapBundle().IsSameAs(frame->m_icons[4]));
  EXPECT_TRUE(window.store().program_config.gui_config().auto_start());
  EXPECT_TRUE(window.Saved().gui_config().auto_start());

  ChooseAutostart(frame);
  EXPECT_FALSE(EntryExists());
  EXPECT_FALSE(frame->m_autoStartItem->GetBitmapBundle().IsOk());
  EXPECT_FALSE(window.store().program_config.gui_config().auto_start());
  EXPECT_FALSE(window.Saved().gui_config().auto_start());
}

// An entry that is already present but names another path in its Exec line is kept byte for byte,
// while the item is still ticked and the flag stays on.
TEST_F(AutostartTest, OnKeepsAnEntryThatNamesAnotherProgram) {
  const std::string other = "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=/opt/elsewhere/quillmere\n";
  PutEntry(other);
  PanelWindow window(Saved(true));
  EXPECT_EQ(ReadFile(Entry()), other);
  EXPECT_TRUE(window.frame->m_autoStartItem->GetBitmapBundle().IsSameAs(window.frame->m_icons[4]));
  EXPECT_TRUE(window.Saved().gui_config().auto_start());
}

// The constructor writes the entry because the flag is on. Removing the entry behind the frame's
// back and then choosing the item must leave the tick, the in-memory flag and the config file as
// they were, which is checked by both inode and bytes.
TEST_F(AutostartTest, OffWithTheEntryGoneChangesNothing) {
  PanelWindow window(Saved(true));
  ASSERT_TRUE(EntryExists());
  std::filesystem::remove(Entry());
  const auto file = window.dir() / kConfigFileName;
  const ino_t before = Inode(file);
  const std::string bytes = ReadFile(file);

  ChooseAutostart(window.frame);
  EXPECT_FALSE(EntryExists());
  EXPECT_TRUE(window.frame->m_autoStartItem->GetBitmapBundle().IsSameAs(window.frame->m_icons[4]));
  EXPECT_TRUE(window.store().program_config.gui_config().auto_start());
  EXPECT_EQ(Inode(file), before) << "the file was saved";
  EXPECT_EQ(ReadFile(file), bytes);
}

// Each row gives the saved flag and whether an entry exists beforehand, then the expected entry,
// the tick, and whether the constructor rewrote the config file.
struct ConstructorCase {
  const char* name;
  bool saved_flag;
  bool entry_before;
  bool entry_after;
  bool tick;
  bool saved;  // the file was written by the constructor
};

class AutostartAtStart : public AutostartTest, public ::testing::WithParamInterface<ConstructorCase> {};

// Tracing flag_off_entry_present: our entry is put in place first, then the constructor removes
// it, shows no tick, keeps the flag false and still rewrites the file. flag_off_entry_missing is
// the only case that leaves the file alone.
TEST_P(AutostartAtStart, ConstructorBringsTheEntryInLineWithTheFlag) {
  const auto& c = GetParam();
  if (c.entry_before) PutEntry(OurEntry());
  // The config file gets a temporary folder of its own, apart from xdg_, so it and the autostart
  // entry never share a folder.
  TempDir dir;
  const auto file = dir / kConfigFileName;
  WriteFile(file, Saved(c.saved_flag).SerializeAsString());
  const ino_t before = Inode(file);
  ConfigHolder store(dir.path());
  auto* frame = new MyFrame("Quillmere Beta v0.0.2", wxSize(800, 600), &store);
  EXPECT_EQ(EntryExists(), c.entry_after);
  EXPECT_EQ(frame->m_autoStartItem->GetBitmapBundle().IsOk(), c.tick);
  EXPECT_EQ(store.program_config.gui_config().auto_start(), c.saved_flag);
  EXPECT_EQ(Inode(file) != before, c.saved);
  AppConfig::ProgramConfig saved;
  ASSERT_TRUE(saved.ParseFromString(ReadFile(file)));
  EXPECT_EQ(saved.gui_config().auto_start(), c.saved_flag);
  // Destroy only schedules deletion, and the short pump lets the event loop delete the frame
  // before store goes out of scope.
  frame->Destroy();
  testsupport::PumpFor(std::chrono::milliseconds(20));
}

// The lambda makes each case's name the test-name suffix, so a failure names its case, for example
// flag_on_entry_missing.
INSTANTIATE_TEST_SUITE_P(Cases, AutostartAtStart,
                         ::testing::Values(ConstructorCase{"flag_on_entry_missing", true, false, true, true, true},
                                           ConstructorCase{"flag_on_entry_present", true, true, true, true, true},
                                           ConstructorCase{"flag_off_entry_present", false, true, false, false, true},
                                           ConstructorCase{"flag_off_entry_missing", false, false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AutostartRunKeyLayer, ExecArgumentIsQuotedAndEscapedAsDesktopEntriesRequire) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Each expected value is the C++ literal of the Exec argument. The path goes in double quotes,
  // and a quote, dollar or backtick gets a backslash. Then every backslash is doubled, so a path
  // backslash becomes four and a quote gets two before it. A percent sign is doubled.
  const Case cases[] = {
      {"/usr/bin/quillmere", "\"/usr/bin/quillmere\""},
      {"/home/a b/quill mere", "\"/home/a b/quill mere\""},
      {"/tmp/say\"hi\"", "\"/tmp/say\\\\\"hi\\\\\"\""},
      {"/tmp/$HOME/`x`", "\"/tmp/\\\\$HOME/\\\\`x\\\\`\""},
      {"/tmp/back\\slash", "\"/tmp/back\\\\\\\\slash\""},
      {"/tmp/100%", "\"/tmp/100%%\""},
      {"/tmp/中文/程序", "\"/tmp/中文/程序\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartRunKey::ExecArgument(c.path), c.exec) << c.path;
}

// This is not a fixture test, so it saves and restores XDG_CONFIG_HOME itself; it uses only EXPECT
// checks, so the restore at the end is always reached.
TEST(AutostartRunKeyLayer, FolderFollowsXdgConfigHomeElseHome) {
  // With HOME unset, the expected fallback becomes the relative path .config/autostart.
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  const char* old = getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  setenv("XDG_CONFIG_HOME", "/tmp/xdg-here", 1);
  EXPECT_EQ(AutostartRunKey::DefaultFolder(), std::filesystem::path("/tmp/xdg-here/autostart"));
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(AutostartRunKey::DefaultFolder(), std::filesystem::path(home) / ".config" / "autostart");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartRunKey::DefaultFolder(), std::filesystem::path(home) / ".config" / "autostart");

  if (saved)
    setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

// The folder plays the key and each named entry file a value. Create builds missing parents and
// accepts an existing folder, SetValue writes an entry with a quoted Exec, and DeleteValue fails
// for a name that is gone.
TEST(AutostartRunKeyLayer, KeyAndValueOperationsMapOntoTheFolder) {
  TempDir dir;
  AutostartRunKey key(dir.path() / "config" / "autostart");
  EXPECT_FALSE(key.Exists());
  EXPECT_FALSE(key.HasValue("Quillmere"));
  EXPECT_TRUE(key.Create());
  EXPECT_TRUE(key.Exists());
  EXPECT_TRUE(key.Create()) << "an existing folder is accepted";
  EXPECT_TRUE(key.SetValue("Quillmere", "/opt/q/quillmere"));
  EXPECT_TRUE(key.HasValue("Quillmere"));
  EXPECT_NE(ReadFile(key.EntryPath("Quillmere")).find("Exec=\"/opt/q/quillmere\"\n"), std::string::npos);
  EXPECT_FALSE(key.HasValue("Other"));
  EXPECT_TRUE(key.DeleteValue("Quillmere"));
  EXPECT_FALSE(key.HasValue("Quillmere"));
  {
    wxLogNull quiet;  // the failure goes to the toolkit's error log
    EXPECT_FALSE(key.DeleteValue("Quillmere"));
  }
  // Nothing but the entry itself was left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(key.folder()));
}

}  // namespace

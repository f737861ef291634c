// The configuration store: load, save and the choice of entry per connection.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/config_holder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr auto error = spdlog::level::err;
using spdlog::level::info;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Shadowsocks is used for any type other than "trojan", with a fixed cipher. The password goes
// into whichever oneof member is chosen.
void AddEntry(AppConfig::ProgramConfig& config, const std::string& name, const std::string& type,
              const std::string& server, unsigned port, const std::string& password = "secret-pw") {
  auto* proxy = config.mutable_proxy_config()->add_proxies();
  proxy->set_name(name);
  proxy->set_type(type);
  proxy->set_server(server);
  proxy->set_port(port);
  if (type == "trojan") {
    proxy->mutable_trojan()->set_password(password);
  } else {
    proxy->mutable_shadowsocks()->set_password(password);
    proxy->mutable_shadowsocks()->set_cipher("aes-128-gcm");
  }
}

std::string Serialized(const AppConfig::ProgramConfig& config) {
  std::string bytes;
  config.SerializeToString(&bytes);
  return bytes;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Collects file names only, so the sets compare the same whatever order the directory lists them
// in.
std::set<std::string> NamesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  // Returns ~0u on failure, a value that no expected mode can equal.
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

constexpr uid_t kNobody = 65534;

// Why no run here can be refused by file modes, or "" where one can: root of
// a user namespace that does not map nobody (as a user's namespace made by
// `unshare -r` maps only that user) passes every check on the files, and
// cannot become anyone else.
std::string WhyModesCannotHold() {
  // A user other than root is already bound by file modes, so there is nothing to report.
  if (::geteuid() != 0) return {};
  std::ifstream map("/proc/self/uid_map");
  std::string map_text;
  for (unsigned long inside, outside, count; map >> inside >> outside >> count;) {
    // A range maps nobody when inside <= 65534 < inside + count; the subtraction form avoids
    // overflowing that sum. The usual map 0 0 4294967295 covers nobody, but the map 0 1000 1 left
    // by unshare -r does not, since 65534 - 0 is not below 1.
    if (inside <= kNobody && kNobody - inside < count) return {};
    map_text += (map_text.empty() ? "" : ", ") + std::to_string(inside) + " " + std::to_string(outside) + " " +
                std::to_string(count);
  }
  // Also reached when the map could not be read, with an empty list of ranges.
  return "runs as root of a user namespace that does not map nobody (uid map: " + map_text +
         "), so file modes do not hold for it";
}

// Runs `body` in a child process with no privileges, so file modes hold for
// it: as root the child becomes the user and group nobody (65534), any other
// user is unprivileged already. Returns what `body` returned, or what went
// wrong in the child. Callers skip where WhyModesCannotHold() says why.
std::string AsUnprivilegedUser(const std::function<std::string()>& body) {
  int fds[2];
  // The pipe carries the child's result string back, because the child's memory, and with it any
  // test state it sets, is its own.
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string out;
    // Order matters here: the supplementary groups and the group must be set first, because once
    // the user is nobody the process may no longer change them.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      out = "cannot become nobody";
    } else {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    // _exit skips the static destructors and buffered output that the child copied from the test
    // process; status 2 marks a failed write.
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file. That comes only once the child exits, and only because the parent
  // closed its own write end above.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash or a nonzero exit is appended, so the report cannot match the expected text by
  // accident.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nchild ended with status " + std::to_string(status);
  return out;
}

TEST(ConfigHolder, MissingFileGivesEmptyConfigurationAndDirect) {
  TempDir dir;
  LogCapture log;
  ConfigHolder store(dir.path());
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Loading program config.", "AppConfig.bin not found."}));
  EXPECT_EQ(store.listen_port, 7890);
  EXPECT_EQ(store.mode, RoutingMode::Direct);
  EXPECT_EQ(store.selected_index, -1);
  EXPECT_EQ(store.program_config.proxy_config().proxies_size(), 0);
  EXPECT_FALSE(store.program_config.has_gui_config());
  // With direct mode and no entries, CurrentProxy gives the built-in DIRECT entry; REJECT is a
  // separate built-in with no settings.
  auto entry = store.CurrentProxy();
  EXPECT_EQ(entry.name(), "DIRECT");
  EXPECT_EQ(entry.type(), "direct");
  EXPECT_EQ(store.reject_proxy.name(), "REJECT");
  EXPECT_EQ(store.reject_proxy.type(), "reject");
  EXPECT_EQ(store.reject_proxy.settings_case(), AppConfig::Proxy::SETTINGS_NOT_SET);
}

TEST(ConfigHolder, EmptyFileLoadsWithoutError) {
  TempDir dir;
  WriteFile(dir / "AppConfig.bin", "");
  LogCapture log;
  ConfigHolder store(dir.path());
  // An empty file is a valid empty configuration, so nothing is logged as an error and no entry
  // line appears.
  EXPECT_TRUE(log.Texts(error).empty()) << log.Dump();
  EXPECT_EQ(log.CountContaining("Proxy:"), 0);
  EXPECT_EQ(store.program_config.proxy_config().proxies_size(), 0);
}

TEST(ConfigHolder, LoadLogsEachEntryInOrderWithoutSecrets) {
  TempDir dir;
  AppConfig::ProgramConfig config;
  AddEntry(config, "first", "shadowsocks", "10.1.2.3", 8388, "pw-one");
  // The non-ASCII name must appear in the log unchanged.
  AddEntry(config, "第二", "trojan", "example.org", 443, "pw-two");
  WriteFile(dir / "AppConfig.bin", Serialized(config));

  LogCapture log;
  ConfigHolder store(dir.path());
  EXPECT_EQ(log.Texts(info), (std::vector<std::string>{"Loading program config.",
                                                       "Proxy: first shadowsocks 10.1.2.3:8388",
                                                       "Proxy: 第二 trojan example.org:443"}));
  EXPECT_TRUE(log.Has(spdlog::level::trace, "Program config loaded."));
  // Both passwords start with "pw-", so any count above 0 means a secret reached the log.
  EXPECT_EQ(log.CountContaining("pw-"), 0);
  // The password is still loaded; only its logging is left out.
  EXPECT_EQ(store.program_config.proxy_config().proxies(1).trojan().password(), "pw-two");
}

TEST(ConfigHolder, DamagedFileIsSetAsideAndStoreStartsEmpty) {
  TempDir dir;
  AppConfig::ProgramConfig config;
  AddEntry(config, "keep-me", "shadowsocks", "127.0.0.1", 1000);
  AddEntry(config, "cut", "trojan", "127.0.0.1", 2000);
  auto bytes = Serialized(config);
  // Cutting the last 5 bytes breaks the final entry, and the test checks that the first, whole
  // entry is not kept either.
  bytes.resize(bytes.size() - 5);  // cut inside the last entry
  WriteFile(dir / "AppConfig.bin", bytes);

  LogCapture log;
  ConfigHolder store(dir.path());
  EXPECT_TRUE(log.Has(error, "Failed to parse program config.")) << log.Dump();
  EXPECT_EQ(store.program_config.proxy_config().proxies_size(), 0);
  EXPECT_FALSE(store.program_config.has_gui_config());

  // The user's servers are still on disk, and the next save does not touch them.
  EXPECT_FALSE(std::filesystem::exists(dir / "AppConfig.bin"));
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin.bad"), bytes);
  store.SaveProgramConfig();
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin.bad"), bytes);
  // The empty store has no entries and no gui_config, so its save writes zero bytes.
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), "");
}

TEST(ConfigHolder, EachDamagedFileIsKeptUnderTheNextFreeName) {
  TempDir dir;
  // Three differently damaged files; the first holds the same bytes as the non-UTF-8 name case of
  // the wire test.
  const std::string damaged[] = {std::string("\x0A\x05\x0A\x03\x0A\x01\xC3", 7), "\x0A\x7F", "\xFF"};
  for (const auto& bytes : damaged) {
    WriteFile(dir / "AppConfig.bin", bytes);
    LogCapture log;
    // A fresh store is made for each file, so each start sets the current file aside before the
    // next one is written.
    ConfigHolder store(dir.path());
    EXPECT_TRUE(log.Has(error, "Failed to parse program config.")) << log.Dump();
    EXPECT_FALSE(std::filesystem::exists(dir / "AppConfig.bin"));
  }
  // Oldest first; none replaced another.
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin.bad"), damaged[0]);
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin.bad.1"), damaged[1]);
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin.bad.2"), damaged[2]);
  EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"AppConfig.bin.bad", "AppConfig.bin.bad.1", "AppConfig.bin.bad.2"}));
}

TEST(ConfigHolder, DamagedFileThatCannotBeSetAsideEndsStartUp) {
  if (const std::string why = WhyModesCannotHold(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string bytes("\x0A\x05\x0A\x03\x0A\x01\xC3", 7);
  WriteFile(dir / "AppConfig.bin", bytes);
  ::chmod((dir / "AppConfig.bin").c_str(), 0644);
  // Readable, but in a directory this run may not change: the rename fails.
  ::chmod(dir.path().c_str(), 0555);

  // Runs unprivileged, so that the 0555 directory really does stop the rename.
  const std::string report = AsUnprivilegedUser([&] {
    LogCapture log;
    try {
      ConfigHolder store(dir.path());
      return std::string("start-up went on");
    } catch (const std::runtime_error& e) {
      // The report is the exception text followed by each error logged, so both the throw and its
      // logging are checked.
      return std::string(e.what()) + "\n" + Joined(log.Texts(error));
    }
  });
  ::chmod(dir.path().c_str(), 0700);
  // The constructor throws with the same text that it logged after the parse failure.
  EXPECT_EQ(report,
            "Failed to remove invalid program config.\n"
            "Failed to parse program config.\n"
            "Failed to remove invalid program config.\n");
  // The directory was set back to 0700 above, which also lets the temporary directory be removed;
  // the file itself must be untouched.
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), bytes);
}

struct GuardedFileCase {
  const char* name;
  unsigned mode;  // of "AppConfig.bin", owned by the test, seen by an unprivileged run
  std::vector<std::string> log;
};
// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const GuardedFileCase& c, std::ostream* os) { *os << c.name; }

class GuardedFile : public ::testing::TestWithParam<GuardedFileCase> {};

// The directory is writable, so only the store itself can keep its temporary
// file from being renamed over the one it may not read or may not write.
TEST_P(GuardedFile, SaveLeavesItAsItWas) {
  if (const std::string why = WhyModesCannotHold(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  AppConfig::ProgramConfig config;
  AddEntry(config, "only-copy", "trojan", "example.org", 443);
  const std::string bytes = Serialized(config);
  const auto file = dir / "AppConfig.bin";
  WriteFile(file, bytes);
  ::chmod(file.c_str(), GetParam().mode);

  // The store is made inside the child, so it loads the file with the child's rights as well as
  // saving with them.
  const std::string report = AsUnprivilegedUser([&] {
    LogCapture log;
    ConfigHolder store(dir.path());
    AddEntry(store.program_config, "added", "shadowsocks", "127.0.0.1", 8388);
    store.SaveProgramConfig();
    store.SaveProgramConfig();  // and again: still nothing replaced
    return Joined(log.Texts());
  });
  EXPECT_EQ(report, Joined(GetParam().log));
  EXPECT_EQ(ModeOf(file), GetParam().mode);
  EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"AppConfig.bin"});  // no temporary file
  ::chmod(file.c_str(), 0600);
  // The file is made readable again first, since a non-root parent that owns a 0000 or 0222 file
  // cannot read it either.
  EXPECT_EQ(ReadFile(file), bytes);
}

// Each case lists every log line of the run: two failed saves, after either a failed open or a
// full load of the one entry.
INSTANTIATE_TEST_SUITE_P(
    Modes, GuardedFile,
    ::testing::Values(
        // Could not be read: the run knows nothing of its servers.
        GuardedFileCase{"WriteOnly", 0222,
                        {"Loading program config.", "Failed to open program config file.",
                         "Failed to open file for writing: proxies.pb", "Failed to open file for writing: proxies.pb"}},
        GuardedFileCase{"NoAccess", 0000,
                        {"Loading program config.", "Failed to open program config file.",
                         "Failed to open file for writing: proxies.pb", "Failed to open file for writing: proxies.pb"}},
        // Read, but made read-only by its owner.
        GuardedFileCase{"ReadOnly", 0444,
                        {"Loading program config.", "Proxy: only-copy trojan example.org:443", "Program config loaded.",
                         "Failed to open file for writing: proxies.pb", "Failed to open file for writing: proxies.pb"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RouteCase {
  int entries;
  RoutingMode mode;
  int index;
  const char* expected;  // entry name
};

class CurrentProxyTable : public ::testing::TestWithParam<RouteCase> {};

// Entries are added after construction, straight into program_config, with the mode and index set
// by hand.
TEST_P(CurrentProxyTable, ChoosesTheEntry) {
  TempDir dir;
  ConfigHolder store(dir.path());
  for (int i = 0; i < GetParam().entries; ++i)
    AddEntry(store.program_config, "entry" + std::to_string(i), "shadowsocks", "127.0.0.1", 1000 + i);
  store.mode = GetParam().mode;
  store.selected_index = GetParam().index;
  EXPECT_EQ(store.CurrentProxy().name(), GetParam().expected);
}

// In global mode, an index outside 0 to entries - 1 gives REJECT, both below the range (-1) and
// past its end (3).
INSTANTIATE_TEST_SUITE_P(
    Rows, CurrentProxyTable,
    ::testing::Values(RouteCase{0, RoutingMode::Global, 0, "DIRECT"},   // empty list wins over the mode
                      RouteCase{0, RoutingMode::Direct, -1, "DIRECT"},
                      RouteCase{3, RoutingMode::Direct, 1, "DIRECT"},   // direct mode ignores the index
                      RouteCase{3, RoutingMode::Global, 1, "entry1"},
                      RouteCase{3, RoutingMode::Global, 0, "entry0"},
                      RouteCase{3, RoutingMode::Global, 2, "entry2"},
                      RouteCase{3, RoutingMode::Global, -1, "REJECT"},
                      RouteCase{3, RoutingMode::Global, 3, "REJECT"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ConfigHolder, CurrentProxyHandsOutACopy) {
  TempDir dir;
  ConfigHolder store(dir.path());
  AddEntry(store.program_config, "a", "shadowsocks", "127.0.0.1", 1);
  AddEntry(store.program_config, "b", "trojan", "127.0.0.1", 2);
  store.mode = RoutingMode::Global;
  store.selected_index = 1;
  // CurrentProxy returns by value, so later edits to the stored entry, including its password,
  // leave the copy as it was.
  auto copy = store.CurrentProxy();
  store.program_config.mutable_proxy_config()->mutable_proxies(1)->set_name("changed");
  store.program_config.mutable_proxy_config()->mutable_proxies(1)->mutable_trojan()->set_password("new");
  EXPECT_EQ(copy.name(), "b");
  EXPECT_EQ(copy.trojan().password(), "secret-pw");
}

TEST(ConfigHolder, SaveWritesTheWholeConfigurationOwnerOnly) {
  TempDir dir;
  ConfigHolder store(dir.path());
  // An older, longer file: nothing of it may remain.
  WriteFile(dir / "AppConfig.bin", std::string(4096, 'x'));
  // The file is written after the store has loaded nothing, so the 4096 bytes exist only on disk,
  // and the exact comparison below fails if any tail of them is left.
  for (int i = 0; i < 3; ++i) AddEntry(store.program_config, "n" + std::to_string(i), "trojan", "h", 443);
  store.program_config.mutable_gui_config()->set_running(true);

  LogCapture log;
  store.SaveProgramConfig();
  // Here size is 3, the number of entries added.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Successfully saved to file: proxies.pb, size: 3"}));
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), Serialized(store.program_config));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "AppConfig.bin").c_str(), &st), 0);
  // The file ends up 0600 whatever mode the earlier file had, and no temporary file is left.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "AppConfig.bin.tmp"));

  // And the next start reads back exactly what was saved.
  ConfigHolder again(dir.path());
  EXPECT_EQ(Serialized(again.program_config), Serialized(store.program_config));
}

TEST(ConfigHolder, SaveIntoMissingDirectoryReportsOpenFailure) {
  TempDir dir;
  ConfigHolder store(dir / "gone");
  AddEntry(store.program_config, "a", "trojan", "h", 1);
  LogCapture log;
  store.SaveProgramConfig();
  // For a directory that does not exist, the open failure is the only line logged.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed to open file for writing: proxies.pb"}));
}

// Restores the file-size limit and the signal it raises when the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes; keeping the hard limit lets an unprivileged run raise it back
    // in the destructor.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ConfigHolder, FailedWriteLeavesThePreviousFileIntact) {
  TempDir dir;
  ConfigHolder store(dir.path());
  AddEntry(store.program_config, "old", "trojan", "h", 1);
  store.SaveProgramConfig();
  const auto before = ReadFile(dir / "AppConfig.bin");

  // Fifty more entries make the new file far longer than 16 bytes.
  for (int i = 0; i < 50; ++i) AddEntry(store.program_config, "new" + std::to_string(i), "trojan", "host", 443);
  LogCapture log;
  {
    FileSizeLimit limit(16);  // the write stops after 16 bytes
    store.SaveProgramConfig();
  }
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed to serialize to file: proxies.pb"}));
  // The failed write must neither replace nor truncate the saved file, nor leave its temporary
  // file behind.
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "AppConfig.bin.tmp"));

  ConfigHolder again(dir.path());
  ASSERT_EQ(again.program_config.proxy_config().proxies_size(), 1);
  EXPECT_EQ(again.program_config.proxy_config().proxies(0).name(), "old");
}

// The listener thread reads while the GUI thread edits and saves.
TEST(ConfigHolder, ReaderThreadSeesConsistentEntries) {
  TempDir dir;
  ConfigHolder store(dir.path());
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    // Entries e0 to e3 get ports 100 to 103, so each name encodes its port.
    for (int i = 0; i < 4; ++i) AddEntry(store.program_config, "e" + std::to_string(i), "trojan", "h", 100 + i);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  // The reader takes no lock of its own, and any copy that mixes one entry's name with another's
  // port counts as bad.
  std::thread reader([&] {
    while (!stop) {
      auto entry = store.CurrentProxy();
      // Either direct, or an entry whose port matches its name.
      if (entry.type() != "direct" && entry.type() != "reject" &&
          entry.port() != 100u + static_cast<unsigned>(std::stoi(entry.name().substr(1))))
        ++bad;
      ++reads;
    }
  });
  for (int round = 0; round < 200; ++round) {
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
      // Swapping whole elements keeps each name with its port. The rename below writes the name
      // each entry already has, which is one more edit for the reader to race.
      proxies->SwapElements(0, 3);
      // Odd rounds are global; even rounds give DIRECT whatever the index.
      store.mode = (round % 2) ? RoutingMode::Global : RoutingMode::Direct;
      store.selected_index = round % 5;  // 4 is past the end: REJECT
      proxies->Mutable(0)->set_name("e" + std::to_string(proxies->Get(0).port() - 100));
    }
    // Saved outside the lock while the reader keeps copying.
    store.SaveProgramConfig();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // At least one read must have happened, which catches a reader that never ran.
  EXPECT_GT(reads, 0);
}

}  // namespace

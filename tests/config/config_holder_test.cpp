// The configuration store: load, save and the choice of entry per connection.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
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
  EXPECT_TRUE(log.Texts(error).empty()) << log.Dump();
  EXPECT_EQ(log.CountContaining("Proxy:"), 0);
  EXPECT_EQ(store.program_config.proxy_config().proxies_size(), 0);
}

TEST(ConfigHolder, LoadLogsEachEntryInOrderWithoutSecrets) {
  TempDir dir;
  AppConfig::ProgramConfig config;
  AddEntry(config, "first", "shadowsocks", "10.1.2.3", 8388, "pw-one");
  AddEntry(config, "第二", "trojan", "example.org", 443, "pw-two");
  WriteFile(dir / "AppConfig.bin", Serialized(config));

  LogCapture log;
  ConfigHolder store(dir.path());
  EXPECT_EQ(log.Texts(info), (std::vector<std::string>{"Loading program config.",
                                                       "Proxy: first shadowsocks 10.1.2.3:8388",
                                                       "Proxy: 第二 trojan example.org:443"}));
  EXPECT_TRUE(log.Has(spdlog::level::trace, "Program config loaded."));
  EXPECT_EQ(log.CountContaining("pw-"), 0);
  EXPECT_EQ(store.program_config.proxy_config().proxies(1).trojan().password(), "pw-two");
}

TEST(ConfigHolder, DamagedFileIsSetAsideAndStoreStartsEmpty) {
  TempDir dir;
  AppConfig::ProgramConfig config;
  AddEntry(config, "keep-me", "shadowsocks", "127.0.0.1", 1000);
  AddEntry(config, "cut", "trojan", "127.0.0.1", 2000);
  auto bytes = Serialized(config);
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
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), "");
}

TEST(ConfigHolder, DamagedFileThatCannotBeSetAsideEndsStartUp) {
  TempDir dir;
  WriteFile(dir / "AppConfig.bin", std::string("\x0A\x05\x0A\x03\x0A\x01\xC3", 7));
  // A non-empty directory where the damaged file would go makes the rename fail.
  std::filesystem::create_directories(dir / "AppConfig.bin.bad" / "occupied");

  LogCapture log;
  try {
    ConfigHolder store(dir.path());
    FAIL() << "expected start-up to end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to remove invalid program config.");
  }
  EXPECT_TRUE(log.Has(error, "Failed to remove invalid program config.")) << log.Dump();
  EXPECT_TRUE(std::filesystem::exists(dir / "AppConfig.bin"));
}

struct RouteCase {
  int entries;
  RoutingMode mode;
  int index;
  const char* expected;  // entry name
};

class CurrentProxyTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(CurrentProxyTable, ChoosesTheEntry) {
  TempDir dir;
  ConfigHolder store(dir.path());
  for (int i = 0; i < GetParam().entries; ++i)
    AddEntry(store.program_config, "entry" + std::to_string(i), "shadowsocks", "127.0.0.1", 1000 + i);
  store.mode = GetParam().mode;
  store.selected_index = GetParam().index;
  EXPECT_EQ(store.CurrentProxy().name(), GetParam().expected);
}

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
  for (int i = 0; i < 3; ++i) AddEntry(store.program_config, "n" + std::to_string(i), "trojan", "h", 443);
  store.program_config.mutable_gui_config()->set_running(true);

  LogCapture log;
  store.SaveProgramConfig();
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Successfully saved to file: proxies.pb, size: 3"}));
  EXPECT_EQ(ReadFile(dir / "AppConfig.bin"), Serialized(store.program_config));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "AppConfig.bin").c_str(), &st), 0);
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
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed to open file for writing: proxies.pb"}));
}

// Restores the file-size limit and the signal it raises when the scope ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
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

  for (int i = 0; i < 50; ++i) AddEntry(store.program_config, "new" + std::to_string(i), "trojan", "host", 443);
  LogCapture log;
  {
    FileSizeLimit limit(16);  // the write stops after 16 bytes
    store.SaveProgramConfig();
  }
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Failed to serialize to file: proxies.pb"}));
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
    for (int i = 0; i < 4; ++i) AddEntry(store.program_config, "e" + std::to_string(i), "trojan", "h", 100 + i);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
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
      proxies->SwapElements(0, 3);
      store.mode = (round % 2) ? RoutingMode::Global : RoutingMode::Direct;
      store.selected_index = round % 5;  // 4 is past the end: REJECT
      proxies->Mutable(0)->set_name("e" + std::to_string(proxies->Get(0).port() - 100));
    }
    store.SaveProgramConfig();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace

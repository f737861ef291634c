// A save interrupted by SIGKILL at any point must leave the previous file or
// the new one, whole, and the next start must load it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>

#include "config/config_holder.h"
#include "tests/support/temp_dir.h"

namespace {

// Version n of the file holds entries 0..n-1; entry k carries a password of
// a length that grows with k, so later saves are larger.
AppConfig::Proxy VersionEntry(int k) {
  AppConfig::Proxy entry;
  entry.set_name("entry-" + std::to_string(k));
  entry.set_type("ss");
  entry.set_server("127.0.0.1");
  entry.set_port(1000 + k);
  entry.mutable_shadowsocks()->set_cipher("aes-256-gcm");
  entry.mutable_shadowsocks()->set_password(std::string(64 + 97 * k, static_cast<char>('a' + k % 26)));
  return entry;
}

// The version number `config` is, or -1 when it is none of the saved ones.
int VersionOf(const AppConfig::ProgramConfig& config) {
  const auto& proxies = config.proxy_config().proxies();
  for (int k = 0; k < proxies.size(); ++k) {
    if (proxies[k].SerializeAsString() != VersionEntry(k).SerializeAsString()) return -1;
  }
  return proxies.size();
}

// The child: saves versions from `first` on, one more entry each time, and
// reports each finished save on `report_fd`. Never returns.
[[noreturn]] void SaveForever(const std::filesystem::path& dir, int first, int report_fd) {
  ConfigHolder store(dir);
  for (int n = first;; ++n) {
    {
      std::lock_guard<std::mutex> lock(store.mutex);
      auto* proxies = store.program_config.mutable_proxy_config()->mutable_proxies();
      proxies->Clear();
      for (int k = 0; k < n; ++k) *proxies->Add() = VersionEntry(k);
    }
    store.SaveProgramConfig();
    std::int32_t done = n;
    if (::write(report_fd, &done, sizeof done) != sizeof done) ::_exit(3);
    if (n > 400) n = first;  // keep the file within a few tens of KiB
  }
}

TEST(SaveKilled, NeverLeavesACutFileAndTheNextStartLoadsTheLastSave) {
  testsupport::TempDir dir;
  std::mt19937 random(std::random_device{}());
  int next = 1;
  int saves_seen = 0;  // rounds that got past at least one save
  for (int round = 0; round < 30; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      SaveForever(dir.path(), next, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Wait for the first finished save (a sanitizer build starts slowly), so
    // the kill lands somewhere inside the later ones.
    int last_reported = -1;
    std::int32_t value;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 20000) == 1 && ::read(pipe_fds[0], &value, sizeof value) == sizeof value)
      last_reported = value;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 40000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;

    // The last save the child reported as finished.
    while (::read(pipe_fds[0], &value, sizeof value) == sizeof value) last_reported = value;
    ::close(pipe_fds[0]);

    const auto file = dir.path() / kConfigFileName;
    if (last_reported < 0 && !std::filesystem::exists(file)) continue;  // killed before the first save
    ASSERT_TRUE(std::filesystem::exists(file)) << "round " << round;
    ASSERT_GT(std::filesystem::file_size(file), 0u) << "round " << round << ": empty file";

    ConfigHolder store(dir.path());  // the next start
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "AppConfig.bin.bad"))
        << "round " << round << ": the file did not parse";
    const int loaded = VersionOf(store.program_config);
    ASSERT_GE(loaded, 1) << "round " << round << ": the content is none of the saved versions";
    if (last_reported >= 0) {
      // Killed between the rename and the report, the file may be one ahead
      // (or, after the wrap, back at the first version of this round).
      EXPECT_TRUE(loaded == last_reported || loaded == last_reported + 1 || loaded == next)
          << "round " << round << ": loaded version " << loaded << ", last finished save " << last_reported;
    }
    next = loaded + 1 > 400 ? 1 : loaded + 1;
    if (last_reported >= 0) ++saves_seen;
  }
  // Otherwise every kill came before the first save and nothing was tested.
  EXPECT_GE(saves_seen, 10);
}

}  // namespace

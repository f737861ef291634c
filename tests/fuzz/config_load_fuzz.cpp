// Arbitrary bytes as "AppConfig.bin": the store's load either takes exactly
// what the message parse takes or falls back to the empty configuration and
// sets the file aside; a loaded configuration survives save and reload, and
// its serialized form is a fixed point of parse and serialize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include "config/config_holder.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Harness {
  testsupport::LogCapture log;
  testsupport::TempDir dir;
};

Harness* harness = nullptr;

std::vector<std::string> ProxyLines(const testsupport::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.Texts(spdlog::level::info))
    if (line.rfind("Proxy: ", 0) == 0) out.push_back(line);
  return out;
}

void CheckRouting(ConfigHolder& store) {
  const auto& proxies = store.program_config.proxy_config().proxies();
  const int n = proxies.size();
  const std::string direct = store.direct_proxy.SerializeAsString();
  const std::string reject = store.reject_proxy.SerializeAsString();
  for (RoutingMode mode : {RoutingMode::Direct, RoutingMode::Global}) {
    for (std::int32_t index : {-1, 0, n - 1, n, INT32_MIN, INT32_MAX}) {
      store.mode = mode;
      store.selected_index = index;
      std::string expected;
      if (n == 0 || mode == RoutingMode::Direct)
        expected = direct;
      else if (index < 0 || index >= n)
        expected = reject;
      else
        expected = proxies.Get(index).SerializeAsString();
      FUZZ_CHECK(store.CurrentProxy().SerializeAsString() == expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every save fsyncs; a memory-backed directory keeps executions fast.
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  // The library reports each rejected string; the fuzzer makes thousands.
  google::protobuf::SetLogHandler(nullptr);
  harness = new Harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path file = harness->dir / kConfigFileName;
  fs::path aside = file;
  aside += ".bad";
  fs::path temp = file;
  temp += ".tmp";
  fs::remove(aside);
  testsupport::WriteFile(file, input);

  AppConfig::ProgramConfig reference;
  const bool valid = reference.ParseFromString(input);

  harness->log.Clear();
  ConfigHolder store(harness->dir.path());

  if (!valid) {
    const auto& config = store.program_config;
    FUZZ_CHECK(config.ByteSizeLong() == 0);
    FUZZ_CHECK(!config.has_proxy_config() && !config.has_gui_config() && !config.has_server_config());
    FUZZ_CHECK(harness->log.Has(spdlog::level::err, "Failed to parse program config."));
    FUZZ_CHECK(ProxyLines(harness->log).empty());
    // The damaged file is kept aside, byte for byte, and the next start finds none.
    FUZZ_CHECK(!fs::exists(file));
    FUZZ_CHECK(testsupport::ReadFile(aside) == input);
    CheckRouting(store);
    return 0;
  }

  const std::string canonical = reference.SerializeAsString();
  FUZZ_CHECK(store.program_config.SerializeAsString() == canonical);
  FUZZ_CHECK(harness->log.Texts(spdlog::level::err).empty());
  FUZZ_CHECK(testsupport::ReadFile(file) == input);
  FUZZ_CHECK(!fs::exists(aside));

  std::vector<std::string> expected_lines;
  for (const auto& p : store.program_config.proxy_config().proxies()) {
    expected_lines.push_back(fmt::format("Proxy: {} {} {}:{}", p.name(), p.type(), p.server(), p.port()));
    // The session refreshes its entry by Clear and MergeFrom.
    AppConfig::Proxy copy;
    copy.set_name("stale");
    copy.mutable_trojan()->set_password("stale");
    copy.Clear();
    copy.MergeFrom(p);
    FUZZ_CHECK(copy.SerializeAsString() == p.SerializeAsString());
  }
  FUZZ_CHECK(ProxyLines(harness->log) == expected_lines);

  AppConfig::ProgramConfig again;
  FUZZ_CHECK(again.ParseFromString(canonical));
  FUZZ_CHECK(again.SerializeAsString() == canonical);
  FUZZ_CHECK(again.has_proxy_config() == reference.has_proxy_config());
  FUZZ_CHECK(again.has_gui_config() == reference.has_gui_config());
  FUZZ_CHECK(again.has_server_config() == reference.has_server_config());

  store.SaveProgramConfig();
  FUZZ_CHECK(testsupport::ReadFile(file) == canonical);
  FUZZ_CHECK(!fs::exists(temp));
  FUZZ_CHECK(harness->log.Texts(spdlog::level::err).empty());

  ConfigHolder reloaded(harness->dir.path());
  FUZZ_CHECK(reloaded.program_config.SerializeAsString() == canonical);

  CheckRouting(store);
  return 0;
}

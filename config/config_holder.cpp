#include "config/config_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

namespace {

AppConfig::Proxy MakeBuiltinEntry(const char* name, const char* type) {
  AppConfig::Proxy entry;
  entry.set_name(name);
  entry.set_type(type);
  return entry;
}

// Writes all of `data` to `fd`, retrying short writes.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first of "<file>.bad", "<file>.bad.1", "<file>.bad.2", ... that is not
// taken, so a copy set aside earlier is never overwritten.
std::filesystem::path FreeAsideName(const std::filesystem::path& path) {
  auto base = path;
  base += ".bad";
  auto candidate = base;
  for (int n = 1;; ++n) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    candidate = base;
    candidate += "." + std::to_string(n);
  }
}

// The save replaces the file by a rename, which needs only the directory to
// be writable; a file this run may not write itself (read-only, another
// user's) must stay as it is. A missing file may be created.
bool MayReplace(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  ::close(fd);
  return true;
}

// Makes a finished rename survive a power loss.
void SyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

ConfigHolder::ConfigHolder(std::filesystem::path dir)
    : config_dir(std::move(dir)),
      direct_proxy(MakeBuiltinEntry("DIRECT", "direct")),
      reject_proxy(MakeBuiltinEntry("REJECT", "reject")) {
  LoadProgramConfig();
}

void ConfigHolder::LoadProgramConfig() {
  spdlog::info("Loading program config.");
  const auto path = ConfigFilePath();

  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) {
    // Cannot even tell whether the file is there (no access to the directory).
    spdlog::error("Failed to open program config file.");
    keep_unread_file_ = true;
    return;
  }
  if (!present) {
    spdlog::info("{} not found.", kConfigFileName);
    return;
  }

  bool parsed = false;
  {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      spdlog::error("Failed to open program config file.");
      keep_unread_file_ = true;
      return;
    }
    parsed = program_config.ParseFromIstream(&in);
  }

  if (parsed) {
    for (const auto& proxy : program_config.proxy_config().proxies()) {
      spdlog::info("Proxy: {} {} {}:{}", proxy.name(), proxy.type(), proxy.server(), proxy.port());
    }
    spdlog::trace("Program config loaded.");
    return;
  }

  spdlog::error("Failed to parse program config.");
  program_config.Clear();

  // Keep the damaged file, so the next save does not destroy the user's servers.
  std::filesystem::rename(path, FreeAsideName(path), ec);
  if (ec) {
    spdlog::error("Failed to remove invalid program config.");
    throw std::runtime_error("Failed to remove invalid program config.");
  }
}

void ConfigHolder::SaveProgramConfig() {
  const auto path = ConfigFilePath();
  if (keep_unread_file_ || !MayReplace(path)) {
    spdlog::error("Failed to open file for writing: proxies.pb");
    return;
  }
  auto temp = path;
  temp += ".tmp";

  // Write a temporary file beside the real one and rename it over: a crash
  // during the save leaves the old file or the new one, never a cut one.
  // The file holds passwords, so only its owner may read it.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    spdlog::error("Failed to open file for writing: proxies.pb");
    return;
  }

  std::string bytes;
  int entries = 0;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ok = program_config.SerializeToString(&bytes);
    entries = program_config.proxy_config().proxies_size();
  }
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;

  std::error_code ec;
  if (ok) {
    std::filesystem::rename(temp, path, ec);
    ok = !ec;
  }
  if (!ok) {
    std::filesystem::remove(temp, ec);
    spdlog::error("Failed to serialize to file: proxies.pb");
    return;
  }
  SyncDirectory(config_dir);
  spdlog::info("Successfully saved to file: proxies.pb, size: {}", entries);
}

AppConfig::Proxy ConfigHolder::CurrentProxy() {
  std::lock_guard<std::mutex> lock(mutex);
  const auto& proxies = program_config.proxy_config().proxies();
  if (proxies.empty()) return direct_proxy;
  if (mode == RoutingMode::Direct) return direct_proxy;
  if (selected_index < 0 || selected_index >= proxies.size()) return reject_proxy;
  return proxies.Get(selected_index);
}

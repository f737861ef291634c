/*
 * Manages a per-user autostart entry: a desktop file named after the value name in a folder,
 * $XDG_CONFIG_HOME/autostart when that variable is an absolute path, else $HOME/.config/autostart.
 * Exists and Create handle the folder, HasValue, SetValue and DeleteValue one entry in it.
 * SetValue writes a hidden temporary file and renames it over the entry, so readers never see a
 * half-written file. Failures are logged through wxLogError and returned as false.
 */
#include "platform/gui/autostart_run_key.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <wx/log.h>
#include <wx/utils.h>

namespace {

void ReportError(const std::string& what, const std::filesystem::path& path, const std::string& reason) {
  wxLogError("%s", wxString::FromUTF8(what + " '" + path.string() + "': " + reason));
}

}  // namespace

AutostartRunKey::AutostartRunKey() : folder_(DefaultFolder()) {}

AutostartRunKey::AutostartRunKey(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path AutostartRunKey::DefaultFolder() {
  // An empty or relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home && *config_home && std::filesystem::path(config_home).is_absolute())
    return std::filesystem::path(config_home) / "autostart";
  std::string home;
  if (const char* env_home = std::getenv("HOME"); env_home && *env_home)
    home = env_home;
  else
    home = wxGetHomeDir().utf8_string();
  // An empty folder stands for no home directory; Exists, Create and HasValue check for it.
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config" / "autostart";
}

std::filesystem::path AutostartRunKey::EntryPath(const std::string& name) const {
  return folder_ / (name + ".desktop");
}

bool AutostartRunKey::Exists() const {
  std::error_code ec;
  return !folder_.empty() && std::filesystem::is_directory(folder_, ec);
}

bool AutostartRunKey::Create() {
  if (folder_.empty()) {
    ReportError("Can't create autostart folder", folder_, "no home directory");
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // create_directories reports no error for a folder that already exists, so is_directory decides.
  if (ec || !std::filesystem::is_directory(folder_)) {
    ReportError("Can't create autostart folder", folder_, ec ? ec.message() : "not a directory");
    return false;
  }
  return true;
}

bool AutostartRunKey::HasValue(const std::string& name) const {
  if (folder_.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an entry; a directory never
  // does.
  const auto status = std::filesystem::symlink_status(EntryPath(name), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string AutostartRunKey::ExecArgument(const std::string& path) {
  // Inside a quoted argument '"', '`', '$' and '\' take a backslash; '%'
  // is doubled as field codes require. The string type then escapes every
  // backslash again and spells out the control characters.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Example: /opt/my app/run$1 becomes "/opt/my app/run\$1" after the first pass and "/opt/my
  // app/run\\$1" after the second.
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

bool AutostartRunKey::SetValue(const std::string& name, const std::filesystem::path& executable) {
  const auto entry = EntryPath(name);
  // Kept in the same folder so the rename stays within one filesystem; the leading dot hides it.
  const auto temp = folder_ / ("." + name + ".desktop.tmp");
  {
    // Binary mode writes each "\n" unchanged.
    std::ofstream out(temp, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) {
      ReportError("Can't write autostart entry", entry, std::strerror(errno));
      return false;
    }
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << name << "\n"
        << "Exec=" << ExecArgument(executable.string()) << "\n"
        << "Terminal=false\n";
    out.flush();
    // Write errors surface only after the flush; the partial temporary file is removed.
    if (!out) {
      ReportError("Can't write autostart entry", entry, std::strerror(errno));
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  // Rename replaces an existing entry of the same name in one step.
  std::filesystem::rename(temp, entry, ec);
  if (ec) {
    ReportError("Can't write autostart entry", entry, ec.message());
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

bool AutostartRunKey::DeleteValue(const std::string& name) {
  const auto entry = EntryPath(name);
  std::error_code ec;
  // remove returns false without an error code when the file does not exist; that case is reported
  // as no such entry.
  if (!std::filesystem::remove(entry, ec)) {
    ReportError("Can't delete autostart entry", entry, ec ? ec.message() : "no such entry");
    return false;
  }
  return true;
}

#pragma once

#include <filesystem>
#include <string>

// The per-user "Run" key of the desktop: the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart). A value NAME is
// the desktop entry NAME.desktop in that folder, its data the program it
// starts. Failures are reported through the toolkit's error log.
class AutostartRunKey {
 public:
  AutostartRunKey();  // the current user's folder, as the environment names it
  explicit AutostartRunKey(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  bool Exists() const;  // the folder exists
  bool Create();        // creates the folder (and its parents); an existing one is fine
  bool HasValue(const std::string& name) const;
  // Writes NAME.desktop starting `executable`; replaces an entry of that name.
  bool SetValue(const std::string& name, const std::filesystem::path& executable);
  bool DeleteValue(const std::string& name);

  std::filesystem::path EntryPath(const std::string& name) const;

  // `path` as one argument of an Exec= line, escaped for the desktop-entry
  // string type as well.
  static std::string ExecArgument(const std::string& path);

  // The user's autostart folder: $XDG_CONFIG_HOME/autostart when that is an
  // absolute path, else $HOME/.config/autostart.
  static std::filesystem::path DefaultFolder();

 private:
  std::filesystem::path folder_;
};

#pragma once
// A desktop for the real program: Xvfb on a display of its own, a window
// manager (icewm, whose task bar holds the notification area, or openbox,
// which has none), and X tools (xdotool, xwininfo, xprop, xmessage, import)
// to act and look as a user does. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace testsupport {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

enum class WindowManager { IceWm, Openbox };

class RealDesktop {
 public:
  explicit RealDesktop(WindowManager manager = WindowManager::IceWm) {
    if (manager == WindowManager::Openbox) {
      wm_.emplace(std::vector<std::string>{"openbox"}, logs_.path(), Env(), "openbox");
      const auto named = [this] {
        return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      };
      if (!WaitFor(named, std::chrono::seconds(15)))
        throw std::runtime_error("openbox did not start: " + wm_->Log() + "\non " + xvfb_.Describe());
      if (!ManagesAProbeWindow())
        throw std::runtime_error("openbox manages no window: " + wm_->Log() + "\non " + xvfb_.Describe());
      return;
    }
    // Title bars and the task bar in a font that has the Chinese glyphs.
    std::filesystem::create_directories(home_.path() / ".icewm");
    WriteFile(home_.path() / ".icewm" / "preferences",
              "TitleFontNameXft=\"WenQuanYi Micro Hei:size=11\"\n"
              "NormalTaskBarFontNameXft=\"WenQuanYi Micro Hei:size=10\"\n"
              "ActiveTaskBarFontNameXft=\"WenQuanYi Micro Hei:bold:size=10\"\n");
    wm_.emplace(std::vector<std::string>{"icewm"}, logs_.path(), Env(), "icewm");
    if (!WaitFor([this] { return !Tree().empty() && Tree().find("\"SystemTray\"") != std::string::npos; },
                 std::chrono::seconds(15)))
      throw std::runtime_error("icewm shows no notification area: " + wm_->Log() + "\non " + xvfb_.Describe());
  }

  const std::string& display() const { return xvfb_.display(); }
  const std::filesystem::path& home() const { return home_.path(); }

  // The environment of a program on this desktop.
  EnvChanges Env() const {
    return {{"DISPLAY", xvfb_.display()},
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"XAUTHORITY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // Runs an X tool on this desktop; its standard output.
  std::string X(const std::vector<std::string>& argv) const { return RunX(argv).out; }

  std::string Tree() const { return X({"xwininfo", "-root", "-tree"}); }

  // Mapped windows of the program whose title is `title` (UTF-8); with
  // `mapped_only` false, its unmapped (minimised or hidden) ones too.
  std::vector<std::string> Windows(const std::string& title, bool mapped_only = true) const {
    std::vector<std::string> out;
    std::vector<std::string> search{"xdotool", "search", "--class", "quillmere"};
    if (mapped_only) search.insert(search.begin() + 2, "--onlyvisible");
    std::istringstream ids(X(search));
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      if (X({"xprop", "-id", id, "_NET_WM_NAME"}).find("= \"" + title + "\"") != std::string::npos) out.push_back(id);
    }
    return out;
  }
  std::string WaitWindow(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(15),
                         bool mapped_only = true) {
    std::string found;
    WaitFor(
        [&] {
          auto w = Windows(title, mapped_only);
          if (w.empty()) return false;
          found = w.front();
          return true;
        },
        timeout);
    return found;
  }

  // The state the window manager gives a window (WM_STATE): "Normal",
  // "Iconic", or "" for a withdrawn one.
  std::string WmState(const std::string& id) const {
    std::smatch m;
    const std::string out = X({"xprop", "-id", id, "WM_STATE"});
    return std::regex_search(out, m, std::regex("window state: (\\w+)")) && m[1] != "Withdrawn" ? m[1].str() : "";
  }
  // Whether the window manager has taken on a window whose WM_CLASS
  // instance is `instance`, and shows it ("Normal").
  bool Manages(const std::string& instance) const {
    std::istringstream ids(X({"xdotool", "search", "--classname", instance}));
    for (std::string id; std::getline(ids, id);)
      if (!id.empty() && WmState(id) == "Normal") return true;
    return false;
  }
  // "IsViewable", "IsUnMapped" or "IsUnviewable" (xwininfo's map state).
  std::string MapState(const std::string& id) const {
    std::smatch m;
    const std::string out = X({"xwininfo", "-id", id});
    return std::regex_search(out, m, std::regex("Map State: (\\w+)")) ? m[1].str() : "";
  }

  // The client area of a window, in screen coordinates.
  Rect Geometry(const std::string& id) const {
    const std::string info = X({"xwininfo", "-id", id});
    auto grab = [&](const char* key) {
      std::smatch m;
      std::regex re(std::string(key) + ":\\s+(-?[0-9]+)");
      return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    return {grab("Absolute upper-left X"), grab("Absolute upper-left Y"), grab("Width"), grab("Height")};
  }
  // A CARDINAL list property of a window (or of the root with id "-root").
  std::vector<int> Cardinals(const std::string& id, const std::string& property) const {
    std::vector<std::string> argv{"xprop"};
    if (id == "-root")
      argv.push_back("-root");
    else
      argv.insert(argv.end(), {"-id", id});
    argv.push_back(property);
    const std::string out = X(argv);
    std::vector<int> values;
    const auto eq = out.find('=');
    if (eq == std::string::npos) return values;
    std::istringstream in(out.substr(eq + 1));
    for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoi(v));
    return values;
  }
  // The program's icon inside the notification area, if it is there.
  std::optional<Rect> TrayIcon() const {
    std::istringstream tree(Tree());
    std::size_t tray_indent = std::string::npos;
    for (std::string line; std::getline(tree, line);) {
      const std::size_t indent = line.find_first_not_of(' ');
      if (indent == std::string::npos) continue;
      if (tray_indent == std::string::npos) {
        if (line.find("\"SystemTray\"") != std::string::npos) tray_indent = indent;
        continue;
      }
      if (line.find("0x") == indent && indent <= tray_indent) break;  // left the tray's subtree
      std::smatch m;
      if (line.find("(\"quillmere\"") != std::string::npos &&
          std::regex_search(line, m, std::regex("([0-9]+)x([0-9]+)[+-][0-9]+[+-][0-9]+\\s+\\+(-?[0-9]+)\\+(-?[0-9]+)")))
        return Rect{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
    }
    return std::nullopt;
  }

  void Key(const std::string& window, const std::string& keys) {
    X({"xdotool", "windowactivate", "--sync", window});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    X({"xdotool", "key", "--clearmodifiers", keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void Click(int x, int y, int button = 1, int repeat = 1) {
    X({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    X({"xdotool", "click", "--repeat", std::to_string(repeat), "--delay", "80", std::to_string(button)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  void KeyAnywhere(const std::string& keys) {
    X({"xdotool", "key", keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Saves a picture of a part of the screen for people to look at.
  void Screenshot(const std::filesystem::path& file, std::optional<Rect> area = std::nullopt) const {
    std::filesystem::create_directories(file.parent_path());
    X({"xdotool", "mousemove", "0", "0"});  // no tooltip in the picture
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> argv{"import", "-window", "root"};
    if (area)
      argv.insert(argv.end(), {"-crop", std::to_string(area->w) + "x" + std::to_string(area->h) + "+" +
                                            std::to_string(area->x) + "+" + std::to_string(area->y)});
    argv.push_back(file.string());
    const auto shot = RunX(argv);
    EXPECT_TRUE(shot.ok() && std::filesystem::exists(file))
        << "no screenshot " << file << ": import "
        << (shot.status ? "ended with " + std::to_string(*shot.status)
                        : "ran out of its " + std::to_string(kToolTime.count()) + " s")
        << "\n"
        << shot.err;
  }

 private:
  // How long one X tool may run.
  static constexpr std::chrono::seconds kToolTime{10};
  CommandResult RunX(const std::vector<std::string>& argv) const { return RunCommandCapture(argv, kToolTime, Env()); }

  // Openbox names itself on the root window before its event loop runs, and
  // a window mapped in between can stay unmanaged until some later event
  // reaches openbox. So it is ready once it manages a window of ours: a
  // probe window, and another every half second, whose map wakes it up. The
  // probes are gone when this returns.
  bool ManagesAProbeWindow() {
    std::vector<Process> probes;
    const auto managed = [this] { return Manages("quill-wm-probe"); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      probes.emplace_back(std::vector<std::string>{"xmessage", "-name", "quill-wm-probe", "probe"}, logs_.path(), Env(),
                          "wm-probe");
      if (WaitFor(managed, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }

  TempDir logs_;
  TempDir home_;
  Xvfb xvfb_;
  std::optional<Process> wm_;
};

}  // namespace testsupport

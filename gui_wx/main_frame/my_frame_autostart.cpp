// Start with the session: the per-user autostart entry "Quillmere".
#include <wx/stdpaths.h>

#include "config/config_holder.h"
#include "gui_wx/main_frame/my_frame.h"
#include "platform/gui/autostart_run_key.h"
#include "platform/gui/menu_icons.h"

namespace {

constexpr const char* kAutostartValueName = "Quillmere";

}  // namespace

// Turns the per-user autostart entry on or off, updates the menu item's tick icon and saves the
// choice. Turning it on writes the executable's path only when no value of that name exists yet,
// so an existing path is kept. Turning it off changes the icon and the stored flag only when the
// value existed and its deletion succeeded; otherwise nothing changes.
void MyFrame::SetAutoStart(bool on) {
  AutostartRunKey key;
  if (on) {
    if (!key.Exists()) key.Create();
    const std::string path = wxStandardPaths::Get().GetExecutablePath().utf8_string();
    if (!key.HasValue(kAutostartValueName)) key.SetValue(kAutostartValueName, path);
    SetMenuItemIcon(m_autoStartItem, m_icons[4]);
    {
      // The config mutex guards program_config. The save runs after the lock is released.
      std::lock_guard<std::mutex> lock(m_config->mutex);
      m_config->program_config.mutable_gui_config()->set_auto_start(true);
    }
    m_config->SaveProgramConfig();
    return;
  }
  if (key.HasValue(kAutostartValueName) && key.DeleteValue(kAutostartValueName)) {
    SetMenuItemIcon(m_autoStartItem, wxBitmapBundle());
    {
      std::lock_guard<std::mutex> lock(m_config->mutex);
      m_config->program_config.mutable_gui_config()->set_auto_start(false);
    }
    m_config->SaveProgramConfig();
  }
}

// Flips the stored flag rather than the key's actual state; for example, a stored false leads to
// SetAutoStart(true).
void MyFrame::OnAutoStart(wxCommandEvent&) {
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(m_config->mutex);
    current = m_config->program_config.gui_config().auto_start();
  }
  SetAutoStart(!current);
}

#include "platform/gui/menu_icons.h"

#include <dlfcn.h>

#include <wx/menu.h>

bool ShowMenuIcons() {
  // GTK is loaded by the toolkit already; looking its functions up at run
  // time spares the build GTK's development headers.
  using GetDefaultSettings = void* (*)();
  using SetProperties = void (*)(void*, const char*, ...);
  auto get_settings = reinterpret_cast<GetDefaultSettings>(dlsym(RTLD_DEFAULT, "gtk_settings_get_default"));
  auto set_properties = reinterpret_cast<SetProperties>(dlsym(RTLD_DEFAULT, "g_object_set"));
  if (!get_settings || !set_properties) return false;
  void* settings = get_settings();
  if (!settings) return false;
  set_properties(settings, "gtk-menu-images", 1, static_cast<void*>(nullptr));
  return true;
}

void SetMenuItemIcon(wxMenuItem* item, const wxBitmapBundle& icon) {
  item->SetBitmap(icon);
  wxMenu* menu = item->GetMenu();
  if (!menu) return;
  std::size_t position = 0;
  if (!menu->FindChildItem(item->GetId(), &position)) return;
  menu->Remove(item);
  menu->Insert(position, item);
}

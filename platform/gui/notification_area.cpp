#include "platform/gui/notification_area.h"

#include <spdlog/spdlog.h>
#include <wx/taskbar.h>

void HideToNotificationArea(wxTopLevelWindow* window) {
  // Asked each time: a desktop's panel may come up after the program.
  if (wxTaskBarIcon::IsAvailable()) {
    window->Show(false);
    return;
  }
  static bool told = false;
  if (!told) {
    spdlog::info("No notification area on this desktop: the window is minimised instead of hidden.");
    told = true;
  }
  window->Iconize(true);
  // A window that was never shown appears minimised; a shown one stays.
  window->Show(true);
}

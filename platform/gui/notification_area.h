#pragma once

#include <wx/toplevel.h>

// Hides a window into the notification area, from where the program's icon
// brings it back. Windows always has a notification area; a Linux desktop
// may have none (no system tray, as under a bare window manager or GNOME
// without an extension), and a window hidden there could never come back.
// There the window is minimised instead, so that the window manager can
// restore it; the first time, the log says so.
void HideToNotificationArea(wxTopLevelWindow* window);

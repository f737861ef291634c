#pragma once

#include <wx/bmpbndl.h>
#include <wx/menuitem.h>

// Menus show their items' icons, as on Windows: two File items show their
// on state only by their icon. GTK 3 hides menu images unless told.
// Returns false when the toolkit underneath cannot be told.
bool ShowMenuIcons();

// Gives an item that is already in its menu a new icon (an empty bundle
// removes it) and makes the menu on screen show it. GTK builds an item's
// native widget, picture included, only when the item joins its menu.
void SetMenuItemIcon(wxMenuItem* item, const wxBitmapBundle& icon);

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/icon.h>
#include <wx/iconbndl.h>

// Icon groups built into an executable, found by name as a resource loader
// finds them. Only the product's executable registers its icon group, so a
// program without it (a test, for instance) sees the load fail.
struct IconPicture {
  int size;              // width and height in pixels
  std::string_view svg;  // the picture, drawn for that size
};

// Adds (or replaces) the icon group `name`. The pictures' text must outlive
// every load.
void RegisterIconResource(const std::string& name, std::vector<IconPicture> pictures);

// Every picture of group `name`, rendered at its size; nullopt when the group
// is not there or one of its pictures cannot be rendered.
std::optional<wxIconBundle> LoadIconResource(const std::string& name);

// The group's picture at the system's default icon size (the nearest larger
// one when that size is missing); an invalid icon when the load fails.
wxIcon LoadIconResourceDefaultSize(const std::string& name);

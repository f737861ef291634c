/*
 * Keeps a process-wide, mutex-guarded map from group name to pictures, where registering replaces
 * a whole group. Loading copies a group's pictures out under the lock, then renders each SVG into
 * a bitmap of exactly its stated size and adds it to a wxIconBundle, failing as a whole if any one
 * picture fails. The default-size loader picks from that bundle by the system's icon metric.
 */
#include "platform/gui/icon_resource.h"

#include <map>
#include <mutex>

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/settings.h>

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::vector<IconPicture>> groups;
};

// A function-local static, so the registry is built on first use in a thread-safe way.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterIconResource(const std::string& name, std::vector<IconPicture> pictures) {
  auto& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.groups[name] = std::move(pictures);
}

std::optional<wxIconBundle> LoadIconResource(const std::string& name) {
  std::vector<IconPicture> pictures;
  {
    auto& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.groups.find(name);
    if (it == registry.groups.end()) return std::nullopt;
    // The copy lets rendering run without the lock; its string_views still point at the registered
    // text.
    pictures = it->second;
  }
  if (pictures.empty()) return std::nullopt;
  wxIconBundle bundle;
  for (const auto& picture : pictures) {
    const wxSize size(picture.size, picture.size);
    // FromSVG takes a NUL-terminated C string, which a string_view need not be.
    const std::string svg(picture.svg);
    wxBitmap bitmap = wxBitmapBundle::FromSVG(svg.c_str(), size).GetBitmap(size);
    // A bitmap of another size counts as a failure, so every icon in the bundle matches its
    // declared size.
    if (!bitmap.IsOk() || bitmap.GetSize() != size) return std::nullopt;
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    if (!icon.IsOk()) return std::nullopt;
    bundle.AddIcon(icon);
  }
  return bundle;
}

wxIcon LoadIconResourceDefaultSize(const std::string& name) {
  auto bundle = LoadIconResource(name);
  if (!bundle) return wxIcon();
  wxSize size(wxSystemSettings::GetMetric(wxSYS_ICON_X), wxSystemSettings::GetMetric(wxSYS_ICON_Y));
  // The metric may be negative when the system cannot tell, and then 32x32 is used.
  if (size.x <= 0 || size.y <= 0) size = wxSize(32, 32);
  return bundle->GetIcon(size, wxIconBundle::FALLBACK_NEAREST_LARGER);
}

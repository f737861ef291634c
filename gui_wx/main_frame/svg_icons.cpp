#include "gui_wx/main_frame/svg_icons.h"

#include <mutex>

namespace {

std::vector<std::string>& Table() {
  static std::vector<std::string> table;
  return table;
}

std::once_flag& TableOnce() {
  static std::once_flag once;
  return once;
}

std::string Document(const char* path_data) {
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
             "<path fill=\"currentColor\" fill-rule=\"evenodd\" d=\"") +
         path_data + "\"/></svg>";
}

// Outer and inner circle of the round icons, as an even-odd ring.
#define QUILL_RING "M2 12 a10 10 0 1 0 20 0 a10 10 0 1 0 -20 0 Z M4 12 a8 8 0 1 0 16 0 a8 8 0 1 0 -16 0 Z "

const char* const kPaths[kSvgIconCount] = {
    // 0: document with folded corner, arrow at the lower right pointing up-left into it
    "M4 2 H14 L20 8 V12 H18 V9 H13 V4 H6 V20 H11 V22 H4 Z "
    "M13 13 H19 L17 15 L22 20 L20 22 L15 17 L13 19 Z",
    // 1: floppy disk
    "M3 3 H17 L21 7 V21 H3 Z M7 5 V9 H15 V5 Z "
    "M9 15 a3 3 0 1 0 6 0 a3 3 0 1 0 -6 0 Z",
    // 2: tick
    "M9 16.2 L4.8 12 L3.4 13.4 L9 19 L21 7 L19.6 5.6 Z",
    // 3: gear wheel
    "M9.66 4.35 L9.82 1.73 L14.18 1.73 L14.34 4.35 L15.76 4.94 L17.72 3.19 L20.81 6.28 L19.06 8.24 "
    "L19.65 9.66 L22.27 9.82 L22.27 14.18 L19.65 14.34 L19.06 15.76 L20.81 17.72 L17.72 20.81 "
    "L15.76 19.06 L14.34 19.65 L14.18 22.27 L9.82 22.27 L9.66 19.65 L8.24 19.06 L6.28 20.81 "
    "L3.19 17.72 L4.94 15.76 L4.35 14.34 L1.73 14.18 L1.73 9.82 L4.35 9.66 L4.94 8.24 L3.19 6.28 "
    "L6.28 3.19 L8.24 4.94 Z M8.5 12 a3.5 3.5 0 1 0 7 0 a3.5 3.5 0 1 0 -7 0 Z",
    // 4: arrow pointing right through the open left side of a square
    "M10 3 H21 V21 H10 V19 H19 V5 H10 Z M3 11 H12 V8 L16 12 L12 16 V13 H3 Z",
    // 5: plus sign
    "M11 4 H13 V11 H20 V13 H13 V20 H11 V13 H4 V11 H11 Z",
    // 6: pencil
    "M4 17 L15 6 L18 9 L7 20 H4 Z M16 5 L18 3 L21 6 L19 8 Z",
    // 7: waste bin
    "M9 3 H15 V4 H20 V6 H4 V4 H9 Z M6 7 H18 L17 21 H7 Z M9.5 9 V19 H11 V9 Z M13 9 V19 H14.5 V9 Z",
    // 8: chevron up
    "M12 7 L19 14 L17.6 15.4 L12 9.8 L6.4 15.4 L5 14 Z",
    // 9: chevron down
    "M12 17 L5 10 L6.4 8.6 L12 14.2 L17.6 8.6 L19 10 Z",
    // 10: page with a cut corner and lines of text
    "M5 2 H15 L20 7 V22 H5 Z M7 4 V20 H18 V8 H14 V4 Z "
    "M9 11 H16 V12.5 H9 Z M9 14 H16 V15.5 H9 Z M9 17 H14 V18.5 H9 Z",
    // 11: question mark in a circle
    QUILL_RING "M9 7 H15 V12 H13 V14 H11 V10.5 H13 V9 H11 V10 H9 Z M11 15.5 H13 V17.5 H11 Z",
    // 12: two speech bubbles
    "M3 3 H15 V12 H8 L5 15 V12 H3 Z M17 8 H21 V18 H19 V21 L16 18 H9 V14 H17 Z",
    // 13: mobile phone with an arrow pointing down on its screen
    "M6 1 H18 V23 H6 Z M8 4 V19 H16 V4 Z M11 20.3 H13 V21.7 H11 Z "
    "M11 6 H13 V12 H15.5 L12 16 L8.5 12 H11 Z",
    // 14: aeroplane, seen from above
    "M12 2 C13 2 13.5 3 13.5 4 V9 L21 13.5 V15.5 L13.5 13 V18 L16 20 V21.5 L12 20.5 L8 21.5 V20 "
    "L10.5 18 V13 L3 15.5 V13.5 L10.5 9 V4 C10.5 3 11 2 12 2 Z",
    // 15: laptop computer
    "M5 4 H19 V15 H5 Z M7 6 V13 H17 V6 Z M2 17 H22 V19 C22 19.5 21.5 20 21 20 H3 C2.5 20 2 19.5 2 19 Z",
    // 16: letter i in a circle
    QUILL_RING "M11 7 H13 V9 H11 Z M11 10.5 H13 V17 H11 Z",
    // 17: triangle pointing right
    "M7 4 L20 12 L7 20 Z",
    // 18: filled square
    "M6 6 H18 V18 H6 Z",
};

#undef QUILL_RING

}  // namespace

void BuildSvgIconTable() {
  auto& table = Table();
  table.clear();
  table.reserve(kSvgIconCount);
  for (const char* path : kPaths) table.push_back(Document(path));
}

const std::vector<std::string>& SvgIconTable() {
  std::call_once(TableOnce(), BuildSvgIconTable);
  return Table();
}

wxBitmapBundle GetSvgIcon(int index, const wxSize& size, const wxColour& colour) {
  const auto& table = SvgIconTable();
  const wxSize default_size = size == wxDefaultSize ? wxSize(24, 24) : size;
  std::string svg = table.at(static_cast<std::size_t>(index));
  if (colour.IsOk()) {
    const std::string html = colour.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
    const std::string token = "currentColor";
    for (std::size_t at = svg.find(token); at != std::string::npos; at = svg.find(token, at + html.size()))
      svg.replace(at, token.size(), html);
  }
  return wxBitmapBundle::FromSVG(svg.c_str(), default_size);
}

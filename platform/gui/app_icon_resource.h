#pragma once

// The program icon "IDI_ICON1": a white quill on a blue tile, with a
// simplified drawing for the smallest picture. Included by the product's
// entry point only, which is what puts the group into the executable.

#include <string_view>

#include "platform/gui/icon_resource.h"

inline constexpr const char* kAppIconResourceName = "IDI_ICON1";

inline constexpr std::string_view kAppIconSmallSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"><rect x="0.5" y="0.5" width="15" height="15" rx="3.5" ry="3.5" fill="#2a6bd6"/><path d="M13 2 C8.5 3 5.5 7 4.5 13 L6 13.4 C6.6 11 7.4 10 8.4 9.2 C10.6 8.8 12.2 7.4 12.8 5.6 C11.8 6 11 6.2 10.2 6 C11.6 5.2 12.6 3.8 13 2 Z" fill="#ffffff"/><path d="M4.5 13 L3.4 14.8 L4.2 15 L6 13.4 Z" fill="#ffd166"/></svg>)svg";

inline constexpr std::string_view kAppIconLargeSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256"><defs><linearGradient id="bg" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3d8bfd"/><stop offset="1" stop-color="#1a4b9c"/></linearGradient></defs><rect x="8" y="8" width="240" height="240" rx="52" ry="52" fill="url(#bg)"/><circle cx="128" cy="128" r="92" fill="none" stroke="#ffffff" stroke-opacity="0.25" stroke-width="10"/><path d="M196 36 C128 52 86 110 72 196 L88 200 C96 168 108 150 122 138 C152 132 178 112 188 86 C172 94 158 96 148 94 C170 82 188 62 196 36 Z" fill="#ffffff"/><path d="M72 196 L58 222 L66 226 L88 200 Z" fill="#ffd166"/></svg>)svg";

inline void RegisterAppIconResource() {
  RegisterIconResource(kAppIconResourceName, {{16, kAppIconSmallSvg},
                                              {32, kAppIconLargeSvg},
                                              {64, kAppIconLargeSvg},
                                              {128, kAppIconLargeSvg},
                                              {256, kAppIconLargeSvg}});
}

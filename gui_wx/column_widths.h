#pragma once

#include <array>

inline constexpr int kServerListColumnCount = 5;

// Widths of the server list's columns for a panel of `client_width` pixels
// whose list shows a vertical scroll bar of `scrollbar_width` pixels: fixed
// shares of the usable width, the last column taking what the truncations
// of the others leave. No lower bound: a very narrow panel gives widths of
// zero or less.
std::array<int, kServerListColumnCount> ComputeColumnWidths(int client_width, int scrollbar_width);

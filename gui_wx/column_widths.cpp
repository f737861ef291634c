/*
 * Splits the list's usable width (client width less the scroll bar and a 10-pixel margin) by fixed
 * percentages of 25, 15, 35 and 10.
 */
#include "gui_wx/column_widths.h"

std::array<int, kServerListColumnCount> ComputeColumnWidths(int client_width, int scrollbar_width) {
  // Percent of the usable width for every column but the last.
  static constexpr int kShares[kServerListColumnCount - 1] = {25, 15, 35, 10};
  const int usable = client_width - scrollbar_width - 10;

  std::array<int, kServerListColumnCount> widths{};
  int used_shares = 0;
  for (int i = 0; i < kServerListColumnCount - 1; ++i) {
    widths[i] = static_cast<int>(kShares[i] * static_cast<double>(usable) / 100.0);
    used_shares += kShares[i];
  }
  // The last column gets usable minus 85% of it in integer maths: with usable = 690, 690 -
  // 58650/100 = 104.
  widths[kServerListColumnCount - 1] = usable - used_shares * usable / 100;
  return widths;
}

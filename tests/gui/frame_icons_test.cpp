// The window's icon set, the SVG icon table and GetSvgIcon.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <wx/image.h>

#include "gui_wx/main_frame/svg_icons.h"
#include "tests/gui/panel_test_fixture.h"

namespace {

using testsupport::PanelWindow;

// Installs the test environment during static initialisation, before any test here runs.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

// RGBA bytes of a bundle drawn at `size`.
std::string Pixels(const wxBitmapBundle& bundle, const wxSize& size) {
  // Draws the bundle at the requested size and flattens it row by row into RGBA bytes, using 255
  // for alpha when the image has none, so two drawings compare as plain strings.
  wxImage image = bundle.GetBitmap(size).ConvertToImage();
  EXPECT_TRUE(image.IsOk());
  EXPECT_EQ(image.GetSize(), size);
  std::string out;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x) {
      out += static_cast<char>(image.GetRed(x, y));
      out += static_cast<char>(image.GetGreen(x, y));
      out += static_cast<char>(image.GetBlue(x, y));
      out += static_cast<char>(image.HasAlpha() ? image.GetAlpha(x, y) : 255);
    }
  return out;
}

// The colours of the most opaque pixels: edges are blended.
std::set<unsigned> InkColours(const wxBitmapBundle& bundle, const wxSize& size) {
  // First finds the highest alpha in the image (255 with no alpha channel), then keeps only the
  // pixels at that alpha, packed as 0xRRGGBB; black gives 0 and pure red gives 0xFF0000. A fully
  // transparent image yields an empty set.
  wxImage image = bundle.GetBitmap(size).ConvertToImage();
  int top = 255;
  if (image.HasAlpha()) {
    top = 0;
    for (int y = 0; y < image.GetHeight(); ++y)
      for (int x = 0; x < image.GetWidth(); ++x) top = std::max<int>(top, image.GetAlpha(x, y));
  }
  std::set<unsigned> colours;
  if (top == 0) return colours;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (!image.HasAlpha() || image.GetAlpha(x, y) == top)
        colours.insert((image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y));
  return colours;
}

struct IconCase {
  int entry;
  int svg;
  bool grey;
};

// Maps each slot of the frame's icon vector to the SVG it is drawn from and whether it is grey.
// Some SVGs serve two slots, first black and then grey, as SVG 17 does for slots 5 and 6.
const IconCase kIconSet[] = {
    {0, 0, false},  {1, 1, false},  {2, 3, false},  {3, 4, false},  {4, 2, false},  {5, 17, false},
    {6, 17, true},  {7, 18, false}, {8, 5, false},  {9, 6, false},  {10, 6, true},  {11, 7, false},
    {12, 7, true},  {13, 8, false}, {14, 8, true},  {15, 9, false}, {16, 9, true},  {17, 16, false},
};

// Each slot must match GetSvgIcon for its SVG at 16 px, pixel for pixel, in black or in grey 128,
// and a black slot's only full-cover colour must be pure black.
TEST(FrameIcons, EighteenIconsAtSixteenPixelsInBlackOrGrey) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  ASSERT_EQ(frame->m_icons.size(), 18u);
  EXPECT_EQ(frame->m_greyColour, wxColour(128, 128, 128, 255));
  const wxSize size(16, 16);
  for (const auto& c : kIconSet) {
    SCOPED_TRACE("entry " + std::to_string(c.entry));
    const auto& bundle = frame->m_icons[static_cast<std::size_t>(c.entry)];
    ASSERT_TRUE(bundle.IsOk());
    EXPECT_EQ(bundle.GetDefaultSize(), size);
    const wxColour colour = c.grey ? wxColour(128, 128, 128) : *wxBLACK;
    EXPECT_EQ(Pixels(bundle, size), Pixels(GetSvgIcon(c.svg, size, colour), size));
    const auto ink = InkColours(bundle, size);
    ASSERT_FALSE(ink.empty());
    if (!c.grey) {
      EXPECT_EQ(ink, std::set<unsigned>{0u});
      continue;
    }
    // Grey: neutral and light; thin shapes at 16 px never reach full cover.
    for (unsigned colour : ink) {
      // Unpacks 0xRRGGBB; grey ink needs equal channels between 0x60 and 0x80.
      const unsigned r = colour >> 16, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
      EXPECT_TRUE(r == g && g == b && r >= 0x60 && r <= 0x80) << std::hex << colour;
    }
  }
}

// Every table document must be a 24 by 24 SVG with one path filled with currentColor, and it must
// draw something. It must also render unlike every other entry, which the set of pixel strings
// checks through its final size.
TEST(SvgIcons, TableHoldsNineteenSinglePathDocumentsOfDistinctShapes) {
  const auto& table = SvgIconTable();
  ASSERT_EQ(table.size(), 19u);
  std::set<std::string> drawings;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("svg " + std::to_string(i));
    const std::string& svg = table[i];
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("width=\"24\""), std::string::npos);
    EXPECT_NE(svg.find("height=\"24\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos);
    int paths = 0;
    // Each search restarts one past the last match, so every occurrence of <path is counted once.
    for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++paths;
    EXPECT_EQ(paths, 1);
    EXPECT_NE(svg.find("fill=\"currentColor\""), std::string::npos);
    const auto ink = InkColours(GetSvgIcon(static_cast<int>(i), wxDefaultSize, *wxBLACK), wxSize(24, 24));
    EXPECT_FALSE(ink.empty()) << "draws nothing";
    drawings.insert(Pixels(GetSvgIcon(static_cast<int>(i), wxDefaultSize, *wxBLACK), wxSize(24, 24)));
  }
  EXPECT_EQ(drawings.size(), 19u) << "two icons draw the same picture";
}

// wxDefaultSize gives 24 by 24 whatever the colour, while any explicit size, even a non-square
// one, becomes the bundle's default size.
TEST(SvgIcons, DefaultSizeIsTwentyFourAndAGivenSizeIsKept) {
  EXPECT_EQ(GetSvgIcon(kSvgGear, wxDefaultSize, *wxBLACK).GetDefaultSize(), wxSize(24, 24));
  EXPECT_EQ(GetSvgIcon(kSvgGear, wxDefaultSize, wxNullColour).GetDefaultSize(), wxSize(24, 24));
  EXPECT_EQ(GetSvgIcon(kSvgGear, wxSize(16, 16), *wxBLACK).GetDefaultSize(), wxSize(16, 16));
  EXPECT_EQ(GetSvgIcon(kSvgGear, wxSize(32, 20), *wxBLACK).GetDefaultSize(), wxSize(32, 20));
}

// wxNullColour must render exactly what FromSVG renders from the raw document. Red must become the
// only full-cover colour and change the pixels.
TEST(SvgIcons, InvalidColourUsesTheDocumentAsItIsAndAValidOneRecolours) {
  const wxSize size(24, 24);
  for (int i = 0; i < kSvgIconCount; ++i) {
    SCOPED_TRACE("svg " + std::to_string(i));
    const std::string& svg = SvgIconTable()[static_cast<std::size_t>(i)];
    const auto as_is = Pixels(wxBitmapBundle::FromSVG(svg.c_str(), size), size);
    EXPECT_EQ(Pixels(GetSvgIcon(i, wxDefaultSize, wxNullColour), size), as_is);
    const auto red = GetSvgIcon(i, wxDefaultSize, wxColour(255, 0, 0));
    EXPECT_EQ(InkColours(red, size), std::set<unsigned>{0xFF0000u});
    EXPECT_NE(Pixels(red, size), as_is);
  }
}

}  // namespace

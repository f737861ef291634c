#pragma once

#include <string>
#include <vector>

#include <wx/bmpbndl.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>

// Indices into the SVG icon table.
enum SvgIconIndex : int {
  kSvgImport = 0,        // document with an arrow pointing into it
  kSvgSave = 1,          // floppy disk
  kSvgTick = 2,
  kSvgGear = 3,
  kSvgExit = 4,          // arrow through the open side of a square
  kSvgPlus = 5,
  kSvgPencil = 6,
  kSvgBin = 7,
  kSvgChevronUp = 8,
  kSvgChevronDown = 9,
  kSvgLog = 10,          // page with lines of text
  kSvgQuestion = 11,
  kSvgChat = 12,         // two speech bubbles
  kSvgPhoneUpdate = 13,  // phone with a downward arrow
  kSvgPlane = 14,
  kSvgLaptop = 15,
  kSvgInfo = 16,
  kSvgPlay = 17,         // triangle pointing right
  kSvgStop = 18,         // filled square
  kSvgIconCount = 19,
};

// Fills the table of single-path 24 x 24 SVG documents drawn in
// "currentColor". Called once, by the first GetSvgIcon.
void BuildSvgIconTable();

// The SVG documents, built on first use.
const std::vector<std::string>& SvgIconTable();

// Icon `index` as a bundle; the default size means 24 x 24. A valid colour
// replaces "currentColor", an invalid one leaves the document as it is.
// GUI thread only.
wxBitmapBundle GetSvgIcon(int index, const wxSize& size = wxDefaultSize, const wxColour& colour = wxNullColour);

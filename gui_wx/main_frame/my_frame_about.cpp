// The about box.
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui_wx/main_frame/my_frame.h"

namespace {

struct LibraryLink {
  const char* name;
  const char* licence_url;
};

// Each entry becomes one hyperlink in the scrolled list below, in array order. The link shows the
// name and opens the URL.
constexpr LibraryLink kLibraries[] = {
    {"wxWidgets", "https://www.wxwidgets.org/about/licence/"},
    {"Boost", "https://www.boost.org/LICENSE_1_0.txt"},
    {"OpenSSL", "https://www.openssl.org/source/license.html"},
    {"Protocol Buffers", "https://github.com/protocolbuffers/protobuf/blob/main/LICENSE"},
    {"spdlog", "https://github.com/gabime/spdlog/blob/v1.x/LICENSE"},
    {"curl", "https://curl.se/docs/copyright.html"},
    {"yaml-cpp", "https://github.com/jbeder/yaml-cpp/blob/master/LICENSE"},
};

}  // namespace

void MyFrame::OnAbout(wxCommandEvent&) {
  // The dialog is on the stack and lives only for this call. ShowModal blocks until EndModal, so
  // the lambdas below can capture it by reference. FromDIP scales the 420 x 380 size to the
  // display's DPI.
  wxDialog dialog(this, wxID_ANY, wxString::FromUTF8("关于"), wxDefaultPosition, FromDIP(wxSize(420, 380)),
                  wxDEFAULT_DIALOG_STYLE, "dialog");
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  auto* title = new wxStaticText(&dialog, wxID_ANY, wxString::FromUTF8("这是一个使用 wxWidgets 开发的效率工具"),
                                 wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE);
  wxFont font = title->GetFont();
  // The title is two points larger than the default font and bold; for example, 9 pt becomes 11
  // pt.
  font.SetPointSize(font.GetPointSize() + 2);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  title->SetFont(font);
  sizer->Add(title, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 15);

  auto* thanks = new wxStaticText(&dialog, wxID_ANY, wxString::FromUTF8("感谢以下开源库："));
  sizer->Add(thanks, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_HORIZONTAL, 15);

  // The list scrolls only vertically, 5 pixels per scroll unit, once the links need more height
  // than the sizer gives the window.
  auto* scrolled = new wxScrolledWindow(&dialog, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
  scrolled->SetScrollRate(0, 5);
  auto* links = new wxBoxSizer(wxVERTICAL);
  for (const auto& library : kLibraries) {
    auto* link = new wxHyperlinkCtrl(scrolled, wxID_ANY, library.name, library.licence_url);
    links->Add(link, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 2);
  }
  scrolled->SetSizer(links);
  // Proportion 1 makes this the only row that grows with the dialog. The title, thanks and close
  // rows keep their height.
  sizer->Add(scrolled, 1, wxEXPAND | wxALL, 15);

  auto* close = new wxButton(&dialog, wxID_CLOSE, wxString::FromUTF8("关闭"));
  sizer->Add(close, 0, wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, 15);
  dialog.SetSizer(sizer);

  // Close(false) raises a close event that can be vetoed instead of destroying the window. The
  // handler below then ends the modal loop, so the button and the title bar take the same path.
  close->Bind(wxEVT_BUTTON, [&dialog](wxCommandEvent&) { dialog.Close(false); });
  // A close request, from the button or the title bar, ends the modal loop.
  dialog.Bind(wxEVT_CLOSE_WINDOW, [&dialog](wxCloseEvent&) { dialog.EndModal(wxID_CLOSE); });

  dialog.Centre(wxBOTH);
  // The modal return code is not used.
  dialog.ShowModal();
}

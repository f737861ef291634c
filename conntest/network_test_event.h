#pragma once

#include <wx/event.h>

#include "conntest/test_result.h"

// Carries one TestResult from the tester thread to the server list.
class wxNetworkTestEvent : public wxCommandEvent {
 public:
  wxNetworkTestEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxCommandEvent(type, id) {}
  wxNetworkTestEvent(const wxNetworkTestEvent& other) = default;
  ~wxNetworkTestEvent() override = default;
  wxEvent* Clone() const override { return new wxNetworkTestEvent(*this); }

  TestResult result;
};

extern const wxEventType wxEVT_NETWORK_TEST;

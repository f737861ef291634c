#include "conntest/network_test_event.h"

// Taken once while the program's globals are initialized, before any window
// or tester exists.
const wxEventType wxEVT_NETWORK_TEST = wxNewEventType();

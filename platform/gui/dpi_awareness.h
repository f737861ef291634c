#pragma once

// Asks for per-monitor DPI awareness (version 2) for the process. GTK scales
// windows by itself, so there is nothing to request: the call is kept for
// its place in start-up and reports success.
bool RequestPerMonitorDpiAwareness();

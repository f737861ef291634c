/*
 * Implements the request as a no-op that always reports success.
 */
#include "platform/gui/dpi_awareness.h"

bool RequestPerMonitorDpiAwareness() { return true; }

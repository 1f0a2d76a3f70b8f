// The fault controls' check, made at the start of every client call of the registry and the hub.
#pragma once

#include "qel/QelProviderTestControls.h"

namespace qel {

// Counts one call of this kind; returns the status a control makes it fail with, 0 for none.
// Takes no lock of the registry, so it may be called with or without one held.
QelReturn failingCall(QelCall call) noexcept;
// Forgets every control (for the registry's reset).
void resetFaults() noexcept;

}  // namespace qel

#pragma once
// Whether this session lets an assistive technology read other applications: the
// accessibility bus answers and accessibility is switched on (org.a11y.Status IsEnabled).
// Applications such as Chromium only publish their trees when it was on as they started.

#include <string>

namespace mervane::screen {

enum class AccessibilityState {
  enabled,
  disabled,        // the bus answers but accessibility is switched off
  busUnreachable,  // no session bus, or no accessibility bus behind it
};

AccessibilityState accessibilityState();

// Address of the accessibility bus: AT_SPI_BUS_ADDRESS when set, else what the session's bus
// launcher gives; "" when there is none.
std::string accessibilityBusAddress();

// Switches accessibility on for the session; false when the bus refused.
bool enableAccessibility();

}  // namespace mervane::screen

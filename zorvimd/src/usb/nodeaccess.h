#pragma once
// Whether a device node exists but the user may not open it: on Linux the usual first run,
// before the udev rules give the seat's user access to the maker's nodes.

#include <QString>

namespace usb {

// True when opening path for reading and writing fails for lack of permission. Other
// failures (no such node, a virtual-bus path) answer false.
bool nodeAccessDenied(const QString &path);

} // namespace usb

#pragma once
// The virtual backend: a client of a device emulator over the virtual USB bus (a Unix socket).

#include "usb/backend.h"

#include <memory>

namespace usb {
std::unique_ptr<Backend> makeVirtualBackend(const QString &socketPath);
} // namespace usb

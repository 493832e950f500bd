#pragma once
// The real Linux backend: libudev for enumeration and hot-plug, hidapi-hidraw for HID reports,
// V4L2 ioctls for UVC controls.

#include "usb/backend.h"

#include <QMutex>

#include <memory>

namespace usb {
std::unique_ptr<Backend> makeLinuxBackend();
// hidapi's hidraw backend keeps one process-wide error text that hid_init, hid_exit,
// hid_enumerate and hid_open_path free and replace: every such call holds this lock.
QMutex &hidapiGlobalLock();
} // namespace usb

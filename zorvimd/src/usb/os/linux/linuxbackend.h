#pragma once
// The real Linux backend: libudev for enumeration and hot-plug, hidapi-hidraw for HID reports,
// V4L2 ioctls for UVC controls.

#include "usb/backend.h"

#include <memory>

namespace usb {
std::unique_ptr<Backend> makeLinuxBackend();
} // namespace usb

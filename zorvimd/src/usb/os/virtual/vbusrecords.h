#pragma once
// Interface records of the virtual bus: a DEVICE description of the emulator becomes the same
// records the real backend builds from sysfs.

#include "usb/backend.h"

#include <QJsonObject>
#include <QString>

namespace usb::vbus {

// "<id>/<node>", the address of one node on the bus.
QString nodePath(const QString &deviceId, const QString &node);
// The USB device's own path: "vbus:<controller>/<port_chain>".
QString devicePath(const QJsonObject &device);
// Records of one DEVICE description; nodes of kinds other than hid, uvc and uac are not
// interfaces of this layer and are left out.
PlatformDevice platformDeviceFromDescription(const QJsonObject &device);
// Backend::usbDeviceFacts of a DEVICE description: speed, the hub, port and depth from the
// port chain, and the optional "manufacturer", "class" (bDeviceClass), "rev" (bcdDevice) and
// "max_power" (mA) keys.
QJsonObject usbDeviceFactsFromDescription(const QJsonObject &device);

} // namespace usb::vbus

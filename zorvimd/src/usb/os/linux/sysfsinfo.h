#pragma once
// Pure helpers that turn sysfs values into interface-record fields. Kept apart from the udev
// walk so that they can be checked without devices.

#include <QJsonObject>
#include <QString>

namespace usb::lnx {

// Location id, speed and hardware id come from usb/interfacerecord.h, shared with the
// virtual backend so that both build records the same way.

// The hub a port directory belongs to, from the port's name: "2-1-port3" -> "2-1",
// "usb3-port1" -> "usb3". Empty when the name is not a port name.
QString hubNameFromPortName(const QString &portName);

// V4L2 control id for a control name as V4L2 spells it ("brightness", "zoom_absolute",
// "white_balance_automatic", ...); 0 for an unknown name.
unsigned int v4l2ControlId(const QString &name);

// Backend::usbDeviceFacts from the attributes of a usb_device directory in sysfs: speed,
// manufacturer, bDeviceClass, bcdDevice, bMaxPower, devpath (port and depth) and the parent
// directory (the hub).
QJsonObject usbDeviceFactsFromSysfs(const QString &syspath);

} // namespace usb::lnx

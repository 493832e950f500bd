#pragma once
// Pure helpers that turn sysfs values into interface-record fields. Kept apart from the udev
// walk so that they can be checked without devices.

#include <QString>

namespace usb::lnx {

// First 8 hex digits of the MD5 of the root hub's path under /sys/devices (for example
// "pci0000:00/0000:00:14.0/usb2"), "_", then the device's devpath ("2.1"). Empty when
// either part is missing.
QString makeLocationId(const QString &rootHubPath, const QString &devpath);

// The sysfs "speed" attribute (Mbit/s: "1.5", "12", "480", "5000", "10000", ...) as the
// record's speed convention: 0 = SuperSpeed or faster, 1 = USB 2.0 or slower, INT_MIN when
// missing or unknown.
int usbSpeedFromSysfs(const QString &speed);

// "USB\VID_%1&PID_%2&REV_%3" with the hex digits in upper case.
QString makeHardwareId(const QString &idVendor, const QString &idProduct, const QString &bcdDevice);

// The hub a port directory belongs to, from the port's name: "2-1-port3" -> "2-1",
// "usb3-port1" -> "usb3". Empty when the name is not a port name.
QString hubNameFromPortName(const QString &portName);

// V4L2 control id for a control name as V4L2 spells it ("brightness", "zoom_absolute",
// "white_balance_automatic", ...); 0 for an unknown name.
unsigned int v4l2ControlId(const QString &name);

} // namespace usb::lnx

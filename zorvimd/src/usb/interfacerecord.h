#pragma once
// Rules shared by the backends that build interface records.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace usb {

// Keys of an interface record; a key is absent when its value is unknown.
namespace record {
inline constexpr char kPath[] = "path";
inline constexpr char kVid[] = "vid";
inline constexpr char kPid[] = "pid";
inline constexpr char kHardwareId[] = "hardware_id";
inline constexpr char kLocation[] = "location";
inline constexpr char kDeviceId[] = "device_id";
inline constexpr char kName[] = "name";
inline constexpr char kUsbSpeed[] = "usb_speed"; // integer, see kSpeed*
inline constexpr char kSerialNumber[] = "serial_number";
inline constexpr char kPairingKey0[] = "pairing_key_0";
inline constexpr char kPairingKey1[] = "pairing_key_1";
inline constexpr char kChildren[] = "children"; // array of strings
} // namespace record

// Location id: first 8 hex digits of the MD5 of the host-controller path, "_", port chain.
// Empty when either part is empty.
QString makeLocationId(const QString &hostPath, const QString &portChain);

// Speed in Mbit/s as Linux reports it -> 0 (SuperSpeed or faster), 1 (1.5, 12 or 480),
// kSpeedUnknown (missing or anything else). Accepts a number or its text.
int usbSpeedFromMbps(const QJsonValue &speed);

// "USB\VID_%1&PID_%2&REV_%3" in uppercase hex; rev "0100" when unknown.
QString makeHardwareId(const QString &vid, const QString &pid, const QString &rev = QString());

// Depth and port number of a port chain ("2.1": depth 2, port 1) into facts (Backend::
// usbDeviceFacts); nothing when the chain is not a list of port numbers (1 to 255).
void insertPortChainFacts(const QString &portChain, QJsonObject &facts);

} // namespace usb

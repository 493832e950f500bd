#pragma once
// Shared vocabulary of the device library: identifiers, enumerations, details-map keys.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <climits>

// Integer device properties use this value (or -1) for "not available".
inline constexpr int kNotAvailable = INT_MIN;

struct DeviceId {
    DeviceId() = default;
    explicit DeviceId(const QString &text);

    QString vid;
    QString pid;
    QString location;

    bool operator==(const DeviceId &) const = default;
};

namespace zmd {
Q_NAMESPACE
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

enum class DeviceType : int { Unknown = 0, Camera = 1, Bar = 2 };
Q_ENUM_NS(DeviceType)

enum class DeviceState : int { Idle = 0, Busy = 1, Upgrading = 2, FactoryResetting = 3 };
Q_ENUM_NS(DeviceState)

// Test-only time factor (environment ZVX_TIME_FACTOR, default 1) that scales the protocols'
// long waits so that emulator-driven tests run in seconds. Read once per process, and honoured
// only after allowTimeFactor(): the virtual bus allows it, real devices never do.
double timeFactor();
void allowTimeFactor();
// ms scaled by timeFactor(), never below 1 ms for a positive input.
int scaledMs(int ms);

// Natural order of device ids and USB locations ("_2" before "_10", "1-2.3" before "1-10"):
// runs of digits compare by value, the rest character by character. Independent of the locale
// (QCollator's numeric mode is not honoured in the C locale).
bool naturalLess(QStringView a, QStringView b);

namespace fw {
Q_NAMESPACE
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

enum class UpgradeState : int {
    None = 0,
    Pending = 1,
    VerifyingArchive = 2,
    StartingDFUMode = 3,
    Uploading = 4,
    Installing = 5,
    Blackboxed = 6,
    Done = 7
};
Q_ENUM_NS(UpgradeState)
} // namespace fw
} // namespace zmd

namespace usb {
Q_NAMESPACE
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

enum class InterfaceType : int { Unsupported = 0, HID = 1, UVC = 2, UAC = 3 };
Q_ENUM_NS(InterfaceType)

enum class DeviceCaps : int { Vendor = 0, EPTZ = 1, Video = 2, FwUpdate = 3 };
Q_ENUM_NS(DeviceCaps)

// "HID", "UVC", "UAC", "Unsupported".
QString interfaceTypeName(InterfaceType type);

// USB speed convention of interface records and details maps.
inline constexpr int kSpeedSuper = 0;
inline constexpr int kSpeedHigh = 1;
inline constexpr int kSpeedUnknown = INT_MIN;

namespace hid {
// HID channels of a composite device; each device class maps them to usage pages.
enum UsageType : int {
    Primary = 0,   // firmware information travels here
    Secondary = 1,
    Combined = 2,  // camera: 0xFF01 or 0xFF00
    Aux = 3        // bar: 0xFFAA
};
} // namespace hid
} // namespace usb

Q_DECLARE_METATYPE(usb::hid::UsageType)

// Keys of the device details map.
namespace details {
inline constexpr char kId[] = "id";
inline constexpr char kName[] = "name";
inline constexpr char kFwInfo[] = "fw_info";
inline constexpr char kCaps[] = "caps";
inline constexpr char kUvcPath[] = "uvc_path";
inline constexpr char kIsRecovery[] = "is_recovery";
inline constexpr char kSerialNumber[] = "serial_number";
inline constexpr char kUsbSpeed[] = "usb_speed";
inline constexpr char kVidPid[] = "vid_pid";
inline constexpr char kAttachedId[] = "attached_id";
inline constexpr char kAttachedName[] = "attached_name";
inline constexpr char kAttachedFwInfo[] = "attached_fw_info";
inline constexpr char kIsPairing[] = "is_pairing";
inline constexpr char kIsIncomplete[] = "is_incomplete";

// Capability words in "caps".
inline constexpr char kCapFwUpgrade[] = "fw_upgrade";
inline constexpr char kCapHid[] = "hid";
inline constexpr char kCapUvc[] = "uvc";
inline constexpr char kCapUac[] = "uac";
} // namespace details

#pragma once
// Which connected device a headless command addresses (--device-id, --device-serial,
// --device-vidpid, --device-name, --device-type, in that order of precedence). Every failure
// prints one error.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class DeviceController;
struct AppOptions;

namespace cli {

// Details of a logical device as known (choosing a device reads none); empty without a
// controller.
QVariantMap detailsOf(const DeviceController *controller, const QString &id);
// "bar", "audio", "camera" or "" from the caps of a details map.
QString typeFromCaps(const QStringList &caps);

// A --device-vidpid value: four hexadecimal digits, a colon, four hexadecimal digits (either
// letter case). Returns it in lower case, or an empty text when it does not parse.
QString normalisedVidPid(const QString &value);
// A --vids value: vendor ids of four hexadecimal digits separated by commas, spaces around
// them allowed. Returns them in lower case, or nullopt-like empty list with *bad set to the
// first that does not parse.
QStringList normalisedVids(const QStringList &values, QString *bad);
// Checks the option values that can be checked before any device is seen. Prints the first
// problem as an error (with the expected form) and returns false.
bool checkOptionValues(const AppOptions &options);
// The hint for a run whose --vids left no device, or "" when --vids was not given.
QString vidsFilterNote(const AppOptions &options, const QStringList &builtInVids);

// The connected logical devices, ids in natural order (_2 before _10).
QStringList sortedDeviceIds(const DeviceController *controller);
// Whether one of the targeting options is given.
bool targetGiven(const AppOptions &options);
// The logical devices the targeting options select, in natural order: every connected device
// without one. Each id the listing prints (a bar's camera half included) names its logical
// device; a serial names the one logical device of a bar's halves.
QStringList matchingDevices(const DeviceController *controller, const AppOptions &options);

// What a command needs of its device.
enum class Need { Any, Camera, Bar };
// The devices a command must wait for before findTarget() can answer, once the first scan is
// in: nullopt while one that could be meant is still pairing (a bar's halves coming together),
// else the one findTarget() would choose (none when nothing fits, or when an untargeted write
// has several candidates: findTarget() refuses those). Nothing is read from the devices to
// decide this.
std::optional<QStringList> targetToSettle(const DeviceController *controller, Need need, bool writes);
// The targeted device's id, or empty with the error printed. Without a targeting option a
// read takes the first device that fits; a write takes the only one and refuses to choose
// among several ("ambiguous", candidates listed). requireTarget: no device without an option.
QString findTarget(const DeviceController *controller, Need need, bool writes, bool requireTarget = false);
// The bar in its DFU bootloader the options name by id or serial (bootloaders: {id, serial,
// port_path, vid_pid} maps), or an empty map, printing nothing: the other devices' targeting
// follows then.
QVariantMap findTargetBootloader(const QVariantList &bootloaders);

} // namespace cli

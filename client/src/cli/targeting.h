#pragma once
// Which connected device a headless command addresses (--device-id, --device-vidpid,
// --device-name, --device-type, in that order of precedence). Every failure prints one error.

#include <QString>
#include <QStringList>
#include <QVariantMap>

class DeviceController;
struct AppOptions;

namespace cli {

// Details of a logical device; empty without a controller.
QVariantMap detailsOf(const DeviceController *controller, const QString &id);
// "bar", "audio", "camera" or "" from the caps of a details map.
QString typeFromCaps(const QStringList &caps);

// A --device-vidpid value: four hexadecimal digits, a colon, four hexadecimal digits (either
// letter case). Returns it in lower case, or an empty text when it does not parse.
QString normalisedVidPid(const QString &value);
// Checks the option values that can be checked before any device is seen. Prints the first
// problem as an error (with the expected form) and returns false.
bool checkOptionValues(const AppOptions &options);
// The hint for a run whose --vids left no device, or "" when --vids was not given.
QString vidsFilterNote(const AppOptions &options, const QStringList &builtInVids);

// The targeted device's id, or empty with the error printed.
QString findTargetDevice(const DeviceController *controller);
// The bar in its DFU bootloader the options name (bootloaders: {id, serial, port_path, vid_pid}
// maps), or an empty map, printing nothing: the other devices' targeting follows then.
QVariantMap findTargetBootloader(const QVariantList &bootloaders);
// The targeted device when it is a bar, else empty (with the error printed).
QString findTargetBar(const DeviceController *controller);

} // namespace cli

#pragma once
// Which device a headless command works on: --device-id, --device-vidpid, --device-name,
// --device-type, the first given in that order. Every failure prints one error.

#include <QString>
#include <QStringList>

class DeviceController;
struct AppOptions;

namespace cli {

// A --device-vidpid value: four hexadecimal digits, a colon, four hexadecimal digits (either
// letter case). Returns it in lower case, or an empty text when it does not parse.
QString normalisedVidPid(const QString &value);

// Checks the option values that can be checked before any device is seen. Prints the first
// problem as an error (with the expected form) and returns false.
bool checkOptionValues(const AppOptions &options);

// The note for a run whose --vids left no device, or "" when --vids was not given.
QString vidsFilterNote(const AppOptions &options, const QStringList &builtInVids);

// The logical id of the target device, or "" after printing the error.
QString findTargetDevice(DeviceController *controller, const AppOptions &options);

} // namespace cli

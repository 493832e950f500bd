#pragma once
// Which connected device a headless command addresses (--device-id, --device-vidpid,
// --device-name, --device-type, in that order of precedence).

#include <QString>
#include <QStringList>
#include <QVariantMap>

class DeviceController;

namespace cli {

// Details of a logical device; empty without a controller.
QVariantMap detailsOf(const DeviceController *controller, const QString &id);
// "bar", "audio", "camera" or "" from the caps of a details map.
QString typeFromCaps(const QStringList &caps);
// The targeted device's id, or empty with the error printed.
QString findTargetDevice(const DeviceController *controller);
// The targeted device when it is a bar, else empty (with the error printed).
QString findTargetBar(const DeviceController *controller);

} // namespace cli

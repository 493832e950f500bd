#include "cli/targeting.h"

#include "shell/appoptions.h"

#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

namespace cli {

QVariantMap detailsOf(const DeviceController *controller, const QString &id)
{
    return controller ? controller->getVolatileDetails(id) : QVariantMap{};
}

// "bar", "audio", "camera" or "" from the caps of a details map.
QString typeFromCaps(const QStringList &caps)
{
    const bool uac = caps.contains(QLatin1String("uac"));
    const bool uvc = caps.contains(QLatin1String("uvc"));
    if (uac && uvc)
        return QStringLiteral("bar");
    if (uac)
        return QStringLiteral("audio");
    if (uvc)
        return QStringLiteral("camera");
    return {};
}

QString findTargetDevice(const DeviceController *controller)
{
    if (!controller) {
        qCCritical(lcApp).noquote() << "Error: Device controller not available";
        return {};
    }
    const QStringList ids = controller->getDeviceIds();
    if (ids.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: No devices connected";
        return {};
    }
    const AppOptions &opt = appOptions();
    auto name = [controller](const QString &id) {
        return detailsOf(controller, id).value(QStringLiteral("name")).toString();
    };

    // An option given with an empty value still counts as given (the parser keeps unset values
    // null): a script whose variable came out empty gets an error, not some other device.
    if (!opt.deviceId.isNull()) {
        if (ids.contains(opt.deviceId)) {
            qCInfo(lcApp).noquote() << "Found device by ID:" << opt.deviceId;
            return opt.deviceId;
        }
        qCCritical(lcApp).noquote() << "Error: Device ID not found:" << opt.deviceId;
        return {};
    }
    if (!opt.deviceVidPid.isNull()) {
        for (const QString &id : ids) {
            if (detailsOf(controller, id).value(QStringLiteral("vid_pid")).toString() == opt.deviceVidPid) {
                qCInfo(lcApp).noquote() << "Found device by VID:PID:" << opt.deviceVidPid << "-" << name(id);
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found with VID:PID:" << opt.deviceVidPid;
        return {};
    }
    if (!opt.deviceName.isNull()) {
        for (const QString &id : ids) {
            const QString n = name(id);
            // Every name contains the empty text; it must not pick the first device.
            if (!opt.deviceName.isEmpty() && n.contains(opt.deviceName, Qt::CaseInsensitive)) {
                qCInfo(lcApp).noquote() << "Found device by name:" << n;
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found matching name:" << opt.deviceName;
        return {};
    }
    if (!opt.deviceType.isNull()) {
        const QString wanted = opt.deviceType.toLower();
        for (const QString &id : ids) {
            const QStringList caps = detailsOf(controller, id).value(QStringLiteral("caps")).toStringList();
            if (!wanted.isEmpty() && typeFromCaps(caps) == wanted) {
                qCInfo(lcApp).noquote() << "Found first" << wanted << "device:" << name(id);
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found of type:" << opt.deviceType;
        return {};
    }
    qCCritical(lcApp).noquote()
        << "Error: No target device specified. Use --device-name, --device-id, --device-type, or --device-vidpid";
    return {};
}

QString findTargetBar(const DeviceController *controller)
{
    const QString target = findTargetDevice(controller);
    if (target.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Could not find target device";
        qCCritical(lcApp).noquote() << "Hint: Use --list-devices to see all connected devices";
        return {};
    }
    if (controller->getDeviceType(target) != zmd::DeviceType::Bar) {
        qCCritical(lcApp).noquote() << "Error: Target device is not a bar:" << target;
        return {};
    }
    return target;
}

} // namespace cli

#include "cli/targeting.h"

#include "cli/cliout.h"
#include "shell/appoptions.h"

#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QRegularExpression>

namespace cli {
namespace {
bool isHexId(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    return re.match(text).hasMatch();
}
} // namespace

QVariantMap detailsOf(const DeviceController *controller, const QString &id)
{
    return controller ? controller->getVolatileDetails(id) : QVariantMap{};
}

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

QString normalisedVidPid(const QString &value)
{
    const QStringList parts = value.trimmed().split(QLatin1Char(':'));
    if (parts.size() != 2 || !isHexId(parts[0]) || !isHexId(parts[1]))
        return {};
    return parts.join(QLatin1Char(':')).toLower();
}

bool checkOptionValues(const AppOptions &opt)
{
    // An empty value is the targeting's own error ("no device found"), not a form error.
    if (!opt.deviceVidPid.isEmpty() && normalisedVidPid(opt.deviceVidPid).isEmpty()) {
        printError(QStringLiteral("Invalid --device-vidpid value: %1 (expected <vid:pid>, four hexadecimal digits "
                                  "each, like 3f5b:4068)")
                       .arg(opt.deviceVidPid));
        return false;
    }
    if (opt.vidsGiven) {
        for (const QString &vid : opt.supportedVids) {
            if (!vid.isEmpty() && !isHexId(vid.trimmed())) {
                printError(QStringLiteral("Invalid --vids value: %1 (expected vendor ids of four hexadecimal digits "
                                          "separated by commas, like 3f5b,2e7e)")
                               .arg(vid));
                return false;
            }
        }
    }
    return true;
}

QString vidsFilterNote(const AppOptions &opt, const QStringList &builtInVids)
{
    if (!opt.vidsGiven)
        return {};
    return QStringLiteral("No connected device has a vendor id of --vids %1 (the built-in list is %2)")
        .arg(opt.supportedVids.join(QLatin1Char(',')), builtInVids.join(QLatin1Char(',')));
}

QString findTargetDevice(const DeviceController *controller)
{
    if (!controller) {
        printError(QStringLiteral("Device controller not available"));
        return {};
    }
    const AppOptions &opt = appOptions();
    const QStringList ids = controller->getDeviceIds();
    if (ids.isEmpty()) {
        printError(QStringLiteral("No devices connected"));
        const QString note = vidsFilterNote(opt, controller->catalog().supportedVids);
        if (!note.isEmpty())
            printHint(note);
        return {};
    }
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
        printError(QStringLiteral("Device ID not found: %1").arg(opt.deviceId));
        return {};
    }
    if (!opt.deviceVidPid.isNull()) {
        // USB ids are hexadecimal: 3F5B:4068 is 3f5b:4068.
        const QString wanted = normalisedVidPid(opt.deviceVidPid);
        for (const QString &id : ids) {
            if (!wanted.isEmpty() && detailsOf(controller, id).value(QStringLiteral("vid_pid")).toString().toLower() == wanted) {
                qCInfo(lcApp).noquote() << "Found device by VID:PID:" << opt.deviceVidPid << "-" << name(id);
                return id;
            }
        }
        printError(QStringLiteral("No device found with VID:PID: %1").arg(opt.deviceVidPid));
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
        printError(QStringLiteral("No device found matching name: %1").arg(opt.deviceName));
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
        printError(QStringLiteral("No device found of type: %1").arg(opt.deviceType));
        static const QStringList kTypes{QStringLiteral("camera"), QStringLiteral("bar"), QStringLiteral("audio")};
        if (!kTypes.contains(wanted))
            printHint(QStringLiteral("--device-type takes camera, bar or audio"));
        return {};
    }
    printError(QStringLiteral(
        "No target device specified. Use --device-name, --device-id, --device-type, or --device-vidpid"));
    return {};
}

QVariantMap findTargetBootloader(const QVariantList &bootloaders)
{
    // Named only: an untargeted or typed run never writes to a bootloader it found by chance.
    const AppOptions &opt = appOptions();
    if (opt.deviceId.isEmpty())
        return {};
    for (const QVariant &v : bootloaders) {
        const QVariantMap b = v.toMap();
        if (b.value(QStringLiteral("id")).toString() == opt.deviceId) {
            qCInfo(lcApp).noquote() << "Found a bar in its DFU bootloader by ID:" << opt.deviceId;
            return b;
        }
    }
    return {};
}

QString findTargetBar(const DeviceController *controller)
{
    const QString target = findTargetDevice(controller);
    if (target.isEmpty()) {
        printError(QStringLiteral("Could not find target device"));
        printHint(QStringLiteral("Use --list-devices to see all connected devices"));
        return {};
    }
    if (controller->getDeviceType(target) != zmd::DeviceType::Bar) {
        printError(QStringLiteral("Target device is not a bar: %1").arg(target));
        return {};
    }
    return target;
}

} // namespace cli

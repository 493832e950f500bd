/*
 * Decides which logical device a headless command acts on. matchingDevices applies the first
 * targeting option given (id, serial, vid:pid, name, type) to the ids in natural order. findTarget
 * wraps that choice with one printed error per failure and the Need check. Without an option,
 * findTarget takes the first device that fits and refuses a write when several fit. targetToSettle
 * makes the same choice silently, so a caller can wait while a candidate is still pairing.
 * normalisedVidPid, normalisedVids and checkOptionValues check option text before any device is
 * seen.
 */
#include "cli/targeting.h"

#include "cli/cliout.h"
#include "shell/appoptions.h"

#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QRegularExpression>

#include <algorithm>

namespace cli {
namespace {
bool isHexId(const QString &text)
{
    // Anchored to exactly four hex digits, so "3f5" and " 3f5b" fail; callers trim first.
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{4}$"));
    return re.match(text).hasMatch();
}

QString text(const QVariantMap &d, const char *key)
{
    // A missing key gives an empty text, so absent details compare as "".
    return d.value(QString::fromLatin1(key)).toString();
}

// Camera asks only for "uvc" in the caps, so a bar's logical device with a camera half also fits.
// Bar asks the controller's device type, not the caps.
bool fits(const DeviceController *controller, const QString &id, Need need)
{
    const QStringList caps = detailsOf(controller, id).value(QString::fromLatin1(details::kCaps)).toStringList();
    switch (need) {
    case Need::Any: return true;
    case Need::Camera: return caps.contains(QLatin1String("uvc"));
    case Need::Bar: return controller->getDeviceType(id) == zmd::DeviceType::Bar;
    }
    // Covers a Need value outside the enum.
    return false;
}

QString needText(Need need)
{
    switch (need) {
    case Need::Camera: return QStringLiteral("camera or video bar");
    case Need::Bar: return QStringLiteral("bar");
    case Need::Any: break;
    }
    return QStringLiteral("device");
}

QString describe(const DeviceController *controller, const QString &id)
{
    const QVariantMap d = detailsOf(controller, id);
    // For example, id "x" named "N" with serial "S" gives "x (N, serial S)".
    return QStringLiteral("%1 (%2, serial %3)").arg(id, text(d, details::kName), text(d, details::kSerialNumber));
}

const QString kListHint = QStringLiteral("Use --list-devices to see the connected devices.");
} // namespace

QVariantMap detailsOf(const DeviceController *controller, const QString &id)
{
    return controller ? controller->getKnownDetails(id) : QVariantMap{};
}

QString typeFromCaps(const QStringList &caps)
{
    // Both caps together count as a bar, so that case is tested first. Neither gives "", which no
    // --device-type value selects.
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
    // Each half is trimmed on its own, so " 3F5B : 4068 " gives "3f5b:4068". A third part, as in
    // "3f5b:4068:1", fails.
    const QStringList parts = value.trimmed().split(QLatin1Char(':'));
    if (parts.size() != 2 || !isHexId(parts[0].trimmed()) || !isHexId(parts[1].trimmed()))
        return {};
    return (parts[0].trimmed() + QLatin1Char(':') + parts[1].trimmed()).toLower();
}

QStringList normalisedVids(const QStringList &values, QString *bad)
{
    // Blank items are skipped and duplicates are kept once after lower-casing, so ["3F5B", " 3f5b
    // ", ""] gives ["3f5b"]. The first item that does not parse returns an empty list, with *bad
    // set to that item as given.
    QStringList out;
    for (const QString &v : values) {
        const QString t = v.trimmed();
        if (t.isEmpty())
            continue;
        if (!isHexId(t)) {
            *bad = v;
            return {};
        }
        if (!out.contains(t.toLower()))
            out << t.toLower();
    }
    // When every item was blank, the result is empty too, and *bad gets the whole input so the
    // caller has something to print.
    if (out.isEmpty())
        *bad = values.join(QLatin1Char(','));
    return out;
}

bool checkOptionValues(const AppOptions &opt)
{
    // isNull separates "not given" from "given empty". An empty --device-vidpid is given,
    // normalises to "", and is reported here.
    if (!opt.deviceVidPid.isNull() && normalisedVidPid(opt.deviceVidPid).isEmpty()) {
        printError(ErrorCode::Usage,
                   QStringLiteral("Invalid --device-vidpid value: %1 (expected <vid:pid>, four hexadecimal digits "
                                  "each, like 3f5b:4068)")
                       .arg(opt.deviceVidPid));
        return false;
    }
    if (opt.vidsGiven) {
        QString bad;
        // An empty list is the error signal; *bad is set in both of its cases.
        if (normalisedVids(opt.supportedVids, &bad).isEmpty()) {
            printError(ErrorCode::Usage, QStringLiteral("Invalid --vids value: %1 (expected vendor ids of four "
                                                        "hexadecimal digits separated by commas, like 3f5b,2e7e)")
                                             .arg(bad));
            return false;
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

QStringList sortedDeviceIds(const DeviceController *controller)
{
    QStringList ids = controller ? controller->getDeviceIds() : QStringList{};
    // Each "first" choice below depends on this order, and matchingDevices keeps it.
    std::sort(ids.begin(), ids.end(), [](const QString &a, const QString &b) { return zmd::naturalLess(a, b); });
    return ids;
}

bool targetGiven(const AppOptions &opt)
{
    // An option given with an empty value is non-null and still counts as a target.
    return !opt.deviceId.isNull() || !opt.deviceSerial.isNull() || !opt.deviceVidPid.isNull()
        || !opt.deviceName.isNull() || !opt.deviceType.isNull();
}

QStringList matchingDevices(const DeviceController *controller, const AppOptions &opt)
{
    const QStringList ids = sortedDeviceIds(controller);
    // select walks ids in order and reads each device's details once per id, so its results stay
    // in natural order.
    auto select = [&](auto pred) {
        QStringList out;
        for (const QString &id : ids)
            if (pred(id, detailsOf(controller, id)))
                out << id;
        return out;
    };
    // An option given with an empty value still counts as given: a script whose variable came
    // out empty gets an error, not some other device.
    if (!opt.deviceId.isNull()) {
        return select([&](const QString &id, const QVariantMap &d) {
            // The attached id is matched too, so the id of a half that the listing prints selects
            // its logical device.
            return !opt.deviceId.isEmpty() && (id == opt.deviceId || text(d, details::kAttachedId) == opt.deviceId);
        });
    }
    if (!opt.deviceSerial.isNull()) {
        // A bar's halves report one serial: the logical device holding both is the match, once.
        return select([&](const QString &, const QVariantMap &d) {
            // Whitespace around the given serial is ignored, and letter case does not matter.
            return !opt.deviceSerial.isEmpty()
                && text(d, details::kSerialNumber).compare(opt.deviceSerial.trimmed(), Qt::CaseInsensitive) == 0;
        });
    }
    if (!opt.deviceVidPid.isNull()) {
        // wanted is empty for a value that does not parse; checkOptionValues normally stops that
        // earlier, and here it matches nothing.
        const QString wanted = normalisedVidPid(opt.deviceVidPid);
        return select([&](const QString &, const QVariantMap &d) {
            return !wanted.isEmpty() && text(d, details::kVidPid).toLower() == wanted;
        });
    }
    if (!opt.deviceName.isNull()) {
        // Every name contains the empty text; it must not pick the first device.
        return select([&](const QString &, const QVariantMap &d) {
            // A case-insensitive substring: "cam" matches any name containing "Cam".
            return !opt.deviceName.isEmpty() && text(d, details::kName).contains(opt.deviceName, Qt::CaseInsensitive);
        });
    }
    if (!opt.deviceType.isNull()) {
        // Lower-cased and compared with typeFromCaps, so "Bar" selects a device with both "uac"
        // and "uvc".
        const QString wanted = opt.deviceType.toLower();
        return select([&](const QString &, const QVariantMap &d) {
            return !wanted.isEmpty() && typeFromCaps(d.value(QString::fromLatin1(details::kCaps)).toStringList()) == wanted;
        });
    }
    // Reached only when no targeting option is given.
    return ids;
}

QVariantMap findTargetBootloader(const QVariantList &bootloaders)
{
    // Named only: an untargeted or typed run never writes to a bootloader it found by chance.
    const AppOptions &opt = appOptions();
    // A given but empty id or serial counts as not given here. When both are empty, no bootloader
    // is chosen.
    if (opt.deviceId.isEmpty() && opt.deviceSerial.isEmpty())
        return {};
    // Bootloaders are tried in list order, and within an entry the id is tried before the serial.
    // Both are compared exactly.
    for (const QVariant &v : bootloaders) {
        const QVariantMap b = v.toMap();
        if (!opt.deviceId.isEmpty() && b.value(QStringLiteral("id")).toString() == opt.deviceId) {
            qCInfo(lcApp).noquote() << "Found a bar in its DFU bootloader by ID:" << opt.deviceId;
            return b;
        }
        if (!opt.deviceSerial.isEmpty() && b.value(QStringLiteral("serial")).toString() == opt.deviceSerial) {
            qCInfo(lcApp).noquote() << "Found a bar in its DFU bootloader by serial:" << opt.deviceSerial;
            return b;
        }
    }
    return {};
}

std::optional<QStringList> targetToSettle(const DeviceController *controller, Need need, bool writes)
{
    // Without a controller there is nothing to wait for, so an empty list is returned rather than
    // nullopt.
    if (!controller)
        return QStringList{};
    const AppOptions &opt = appOptions();
    QStringList candidates;
    if (targetGiven(opt)) {
        // With an option, the first match is returned without the Need check; findTarget applies
        // that check and prints its error.
        candidates = matchingDevices(controller, opt);
    } else {
        for (const QString &id : sortedDeviceIds(controller))
            if (fits(controller, id, need))
                candidates << id;
    }
    // Any candidate that is pairing makes the caller wait, even one that would not be chosen.
    for (const QString &id : candidates)
        if (detailsOf(controller, id).value(QString::fromLatin1(details::kIsPairing)).toBool())
            return std::nullopt;
    // For example, an untargeted write with two fitting cameras gives an empty list, where
    // findTarget prints its ambiguity error.
    if (candidates.isEmpty() || (writes && !targetGiven(opt) && candidates.size() > 1))
        return QStringList{};
    return QStringList{candidates.first()};
}

QString findTarget(const DeviceController *controller, Need need, bool writes, bool requireTarget)
{
    if (!controller) {
        printError(ErrorCode::Io, QStringLiteral("Device controller not available"));
        return {};
    }
    const AppOptions &opt = appOptions();
    // Checked first, so an empty bus is reported as "No devices connected". With --vids, the note
    // explains that the filter may be the reason.
    if (controller->getDeviceIds().isEmpty()) {
        const QString note = vidsFilterNote(opt, controller->catalog().supportedVids);
        printError(ErrorCode::NotFound, QStringLiteral("No devices connected"),
                   note.isEmpty() ? QStringLiteral("Connect the device and try again.") : note);
        return {};
    }
    if (!targetGiven(opt)) {
        if (requireTarget) {
            printError(ErrorCode::Usage, QStringLiteral("No target device specified"),
                       QStringLiteral("Use --device-id, --device-serial, --device-vidpid, --device-name or --device-type."));
            return {};
        }
        QStringList candidates;
        for (const QString &id : sortedDeviceIds(controller))
            if (fits(controller, id, need))
                candidates << id;
        if (candidates.isEmpty()) {
            printError(ErrorCode::NotFound, QStringLiteral("No %1 connected").arg(needText(need)), kListHint);
            return {};
        }
        // Reads take the first of several candidates; writes refuse to choose, and the error lists
        // every candidate.
        if (writes && candidates.size() > 1) {
            QStringList described;
            for (const QString &id : candidates)
                described << describe(controller, id);
            printError(ErrorCode::Ambiguous,
                       QStringLiteral("%1 devices could be meant: %2").arg(candidates.size()).arg(described.join(QStringLiteral("; "))),
                       QStringLiteral("Name one with --device-id or --device-serial."));
            return {};
        }
        qCInfo(lcApp).noquote() << "Using the first" << needText(need) + QLatin1Char(':') << candidates.first();
        return candidates.first();
    }

    const QStringList matches = matchingDevices(controller, opt);
    QString what;
    // The message follows the same precedence as matchingDevices, so it names the option that was
    // actually used.
    if (!opt.deviceId.isNull())
        what = QStringLiteral("Device ID not found: %1").arg(opt.deviceId);
    else if (!opt.deviceSerial.isNull())
        what = QStringLiteral("No device found with serial: %1").arg(opt.deviceSerial);
    else if (!opt.deviceVidPid.isNull())
        what = QStringLiteral("No device found with VID:PID: %1").arg(opt.deviceVidPid);
    else if (!opt.deviceName.isNull())
        what = QStringLiteral("No device found matching name: %1").arg(opt.deviceName);
    else
        what = QStringLiteral("No device found of type: %1").arg(opt.deviceType);
    if (matches.isEmpty()) {
        static const QStringList kTypes{QStringLiteral("camera"), QStringLiteral("bar"), QStringLiteral("audio")};
        // The type hint is given only when --device-type was the sole option and its value is not
        // one of the three. "cam" gets the type hint; "camera" with no camera connected gets the
        // listing hint.
        const bool badType = opt.deviceId.isNull() && opt.deviceSerial.isNull() && opt.deviceVidPid.isNull()
            && opt.deviceName.isNull() && !kTypes.contains(opt.deviceType.toLower());
        printError(ErrorCode::NotFound, what,
                   badType ? QStringLiteral("--device-type takes camera, bar or audio.") : kListHint);
        return {};
    }
    // The options keep their documented meaning: the first match in natural order.
    const QString id = matches.first();
    const QString name = text(detailsOf(controller, id), details::kName);
    if (!opt.deviceId.isNull())
        qCInfo(lcApp).noquote() << "Found device by ID:" << id;
    else if (!opt.deviceSerial.isNull())
        qCInfo(lcApp).noquote() << "Found device by serial:" << opt.deviceSerial << "-" << name;
    else if (!opt.deviceVidPid.isNull())
        qCInfo(lcApp).noquote() << "Found device by VID:PID:" << opt.deviceVidPid << "-" << name;
    else if (!opt.deviceName.isNull())
        qCInfo(lcApp).noquote() << "Found device by name:" << name;
    else
        qCInfo(lcApp).noquote() << "Found first" << opt.deviceType.toLower() << "device:" << name;
    // The Need check comes after matching, so --device-type audio for a camera command finds a
    // device and then fails as Unsupported.
    if (!fits(controller, id, need)) {
        printError(ErrorCode::Unsupported, QStringLiteral("Target device is not a %1: %2").arg(needText(need), id), kListHint);
        return {};
    }
    return id;
}

} // namespace cli

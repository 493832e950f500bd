/*
 * Reads the built-in device table from a JSON resource into a DeviceCatalog and answers two
 * questions from it: what name to show for a device and what kind of device it is. parse()
 * requires only a top-level object with a supported_vids array. Every other list is optional; when
 * one is absent it stays at its default and a log line says so. loadBuiltIn() treats an unreadable
 * resource or a failed parse as fatal. displayName() and deviceTypeFor() only read the catalog and
 * the values they are given.
 */
#include "zorvimd/devicecatalog.h"
#include "zorvimd/logging.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Keeps the array's order and length, so every position in the output matches the same position in
// the JSON; the reserve avoids regrowing the list while it is filled.
QStringList toStrings(const QJsonArray &array)
{
    QStringList out;
    out.reserve(array.size());
    for (const QJsonValue &v : array)
        out << v.toString(); // a non-string element becomes ""
    return out;
}

// Keys keep their JSON spelling. A non-string value maps to an empty string, and that key still
// counts for contains(). For example, a recovery PID whose name is not a string is still treated
// as recovery and gets an empty name.
QMap<QString, QString> toStringMap(const QJsonObject &object)
{
    QMap<QString, QString> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), it.value().toString());
    return out;
}

} // namespace

// Returns nullopt and writes *fatalMessage in three cases only: malformed JSON, a root that is not
// an object, or a missing supported_vids array. Because the pointer is written without a check,
// fatalMessage must be non-null whenever any of these can happen.
std::optional<DeviceCatalog> DeviceCatalog::parse(const QByteArray &json, QString *fatalMessage)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        *fatalMessage = QStringLiteral("Error parsing deviceinfo.json");
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    DeviceCatalog c;

    if (!root.value("supported_vids").isArray()) {
        *fatalMessage = QStringLiteral("Couldn't find supported VIDs in deviceinfo.json");
        return std::nullopt;
    }
    c.supportedVids = toStrings(root.value("supported_vids").toArray());

    if (root.value("supported_pids").isArray())
        c.supportedPids = toStrings(root.value("supported_pids").toArray());
    else
        qCWarning(lcCtrl) << "Couldn't find supported PIDs in deviceinfo.json - allowing all PIDs";

    if (root.value("recovery_pids").isObject())
        c.recoveryPids = toStringMap(root.value("recovery_pids").toObject());
    else
        qCWarning(lcCtrl) << "Couldn't find recovery PIDs in deviceinfo.json";

    if (root.value("display_names").isObject()) {
        c.displayNames = toStringMap(root.value("display_names").toObject());
        qCInfo(lcCtrl) << "Loaded" << c.displayNames.size() << "display name mappings";
    } else {
        qCWarning(lcCtrl) << "Couldn't find display_names in deviceinfo.json";
    }

    if (root.value("pairing_pids").isArray())
        c.pairingPids = toStrings(root.value("pairing_pids").toArray());
    else
        qCWarning(lcCtrl) << "Couldn't find pairing PIDs in deviceinfo.json";

    if (root.value("camera_only_pids").isArray())
        c.cameraOnlyPids = toStrings(root.value("camera_only_pids").toArray());
    else
        qCWarning(lcCtrl) << "Couldn't find camera_only PIDs in deviceinfo.json";

    // An absent list is logged at info level, not as a warning, because it only means that no PID
    // has its audio interfaces ignored.
    if (root.value("ignore_uac_pids").isArray()) {
        c.ignoreUacPids = toStrings(root.value("ignore_uac_pids").toArray());
        qCInfo(lcCtrl) << "Loaded" << c.ignoreUacPids.size() << "PIDs to ignore UAC interfaces";
    } else {
        qCInfo(lcCtrl) << "No ignore_uac_pids list found in deviceinfo.json";
    }
    return c;
}

DeviceCatalog DeviceCatalog::loadBuiltIn()
{
    QFile file(QStringLiteral(":/deviceinfo.json"));
    if (!file.open(QIODevice::ReadOnly))
        ZVX_FATAL(lcCtrl, QStringLiteral("Couldn't open deviceinfo.json"));
    QString fatal;
    std::optional<DeviceCatalog> catalog = parse(file.readAll(), &fatal);
    if (!catalog)
        ZVX_FATAL(lcCtrl, fatal);
    return *catalog;
}

QString DeviceCatalog::displayName(const QString &vid, const QString &pid,
                                   const QString &productName) const
{
    // A catalog entry keyed "vid:pid" is used exactly as written. The product name is cleaned up
    // only when no such entry exists.
    const auto it = displayNames.constFind(vid + QLatin1Char(':') + pid);
    if (it != displayNames.constEnd())
        return it.value();
    QString name = productName;
    if (name.startsWith(QLatin1String("Zorvi "), Qt::CaseInsensitive))
        name.remove(0, 6);
    // Each listed word is removed case-insensitively wherever it occurs, not only at the end. For
    // example, "Pro Mic Audio" loses " Audio" and then " Mic", which leaves "Pro". A word without
    // a leading space is left in place.
    for (const char *word : {" Camera", " Audio", " Mic"})
        name.remove(QLatin1String(word), Qt::CaseInsensitive);
    return name.trimmed();
}

// Decides the kind in a fixed order. A camera-only PID always wins. Next, audio capability means a
// bar unless video is also present, in which case it is a bar only when the logical device has a
// second member. Video alone means a camera. A recovery device with neither capability counts as a
// camera, and anything else is Unknown. Example: with audio and video caps, hasSecondDevice true
// gives Bar and false gives Camera.
zmd::DeviceType deviceTypeFor(const DeviceCatalog &catalog, const QString &primaryPid,
                              const QVariantMap &details, bool hasSecondDevice)
{
    using zmd::DeviceType;
    if (catalog.cameraOnlyPids.contains(primaryPid))
        return DeviceType::Camera;
    const QStringList caps = details.value(details::kCaps).toStringList();
    const bool uvc = caps.contains(QLatin1String(details::kCapUvc));
    if (caps.contains(QLatin1String(details::kCapUac))) {
        if (!uvc)
            return DeviceType::Bar;
        return hasSecondDevice ? DeviceType::Bar : DeviceType::Camera;
    }
    if (uvc)
        return DeviceType::Camera;
    return details.value(details::kIsRecovery).toBool() ? DeviceType::Camera : DeviceType::Unknown;
}

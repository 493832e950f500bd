/*
 * Turns the platform backend's device records into USBDeviceInfo values and filters them into
 * vendor and hub lists. enumerateAllDevices holds a mutex, asks the backend for every device, then
 * queries the backend's extra facts for each record and merges both in fromPlatformDevice. toMap
 * flattens an info into the variant map whose keys mapKeys lists, the form the diagnostics view
 * consumes. refresh does no enumeration itself; it only emits deviceTopologyChanged so listeners
 * rebuild.
 */
#include "diagnostics/usbenumerationservice.h"
#include "usb/interfacerecord.h"

#include "usb/backend.h"
#include "zorvimd/logging.h"

#include <QJsonObject>

namespace {
// Compared case-insensitively with each record's vendor id.
constexpr char kZorviVid[] = "3f5b";
// The class code that deviceClassName names "Hub"; a device reporting it is flagged as a hub even
// without a hub hardware id.
constexpr int kHubClass = 0x09;
} // namespace

const QStringList &USBEnumerationService::USBDeviceInfo::mapKeys()
{
    // Same names as the keys toMap writes, so a key added to one must be added to the other. The
    // list is built once, on the first call.
    static const QStringList keys{
        QStringLiteral("vendorId"),     QStringLiteral("productId"),       QStringLiteral("locationId"),
        QStringLiteral("serialNumber"), QStringLiteral("productName"),     QStringLiteral("manufacturer"),
        QStringLiteral("deviceClass"),  QStringLiteral("deviceClassCode"), QStringLiteral("bcdDevice"),
        QStringLiteral("interfaces"),   QStringLiteral("interfaceDetails"), QStringLiteral("parentHubId"),
        QStringLiteral("portNumber"),   QStringLiteral("depth"),           QStringLiteral("speed"),
        QStringLiteral("maxPower"),     QStringLiteral("registryEntryId"), QStringLiteral("instancePath"),
        QStringLiteral("deviceId"),     QStringLiteral("isZorviDevice"),   QStringLiteral("isHub"),
    };
    return keys;
}

QVariantMap USBEnumerationService::USBDeviceInfo::toMap() const
{
    // Interfaces become a list of one-entry maps holding the type name, the form displayName reads
    // back.
    QVariantList types;
    for (usb::InterfaceType t : interfaces)
        types << QVariantMap{{QStringLiteral("type"), usb::interfaceTypeName(t)}};
    return {
        {QStringLiteral("vendorId"), vendorId},
        {QStringLiteral("productId"), productId},
        {QStringLiteral("locationId"), locationId},
        {QStringLiteral("serialNumber"), serialNumber},
        {QStringLiteral("productName"), productName},
        {QStringLiteral("manufacturer"), manufacturer},
        {QStringLiteral("deviceClass"), deviceClass},
        {QStringLiteral("deviceClassCode"), deviceClassCode},
        {QStringLiteral("bcdDevice"), bcdDevice},
        {QStringLiteral("interfaces"), types},
        {QStringLiteral("interfaceDetails"), interfaceDetails},
        {QStringLiteral("parentHubId"), parentHubId},
        {QStringLiteral("portNumber"), portNumber},
        {QStringLiteral("depth"), depth},
        {QStringLiteral("speed"), speed},
        {QStringLiteral("maxPower"), maxPower},
        {QStringLiteral("registryEntryId"), registryEntryId},
        {QStringLiteral("instancePath"), instancePath},
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("isZorviDevice"), isZorviDevice},
        {QStringLiteral("isHub"), isHub},
    };
}

USBEnumerationService::USBEnumerationService(usb::Backend &backend, QObject *parent)
    : QObject(parent), m_backend(backend)
{
}

QString USBEnumerationService::speedText(double mbps)
{
    // Examples: 1.5 gives Low Speed, 12 gives Full Speed, 480 gives High Speed, 5000 gives
    // SuperSpeed because the bound is inclusive, and 10000 gives SuperSpeed+. Zero or negative
    // rates give Unknown.
    if (mbps <= 0)
        return QStringLiteral("Unknown");
    if (mbps < 10)
        return QStringLiteral("Low Speed");
    if (mbps < 100)
        return QStringLiteral("Full Speed");
    if (mbps < 1000)
        return QStringLiteral("High Speed");
    if (mbps <= 5000)
        return QStringLiteral("SuperSpeed");
    return QStringLiteral("SuperSpeed+");
}

QString USBEnumerationService::deviceClassName(int code)
{
    // Codes not listed, such as 0x04 or 0x0c, give "Unknown".
    switch (code) {
    case 0x00: return QStringLiteral("Per Interface");
    case 0x01: return QStringLiteral("Audio");
    case 0x02: return QStringLiteral("Communications");
    case 0x03: return QStringLiteral("HID");
    case 0x05: return QStringLiteral("Physical");
    case 0x06: return QStringLiteral("Image");
    case 0x07: return QStringLiteral("Printer");
    case 0x08: return QStringLiteral("Mass Storage");
    case 0x09: return QStringLiteral("Hub");
    case 0x0a: return QStringLiteral("CDC Data");
    case 0x0b: return QStringLiteral("Smart Card");
    case 0x0d: return QStringLiteral("Content Security");
    case 0x0e: return QStringLiteral("Video");
    case 0x0f: return QStringLiteral("Personal Healthcare");
    case 0x10: return QStringLiteral("Audio/Video");
    case 0x11: return QStringLiteral("Billboard");
    case 0x12: return QStringLiteral("USB Type-C Bridge");
    case 0xdc: return QStringLiteral("Diagnostic");
    case 0xe0: return QStringLiteral("Wireless Controller");
    case 0xef: return QStringLiteral("Miscellaneous");
    case 0xfe: return QStringLiteral("Application Specific");
    case 0xff: return QStringLiteral("Vendor Specific");
    default: return QStringLiteral("Unknown");
    }
}

USBEnumerationService::USBDeviceInfo USBEnumerationService::fromPlatformDevice(const usb::PlatformDevice &device,
                                                                               const QJsonObject &facts)
{
    const QJsonObject &r = device.usb;
    // A missing key reads as empty text.
    auto text = [&r](const char *key) { return r.value(QLatin1String(key)).toString(); };
    USBDeviceInfo info;
    info.vendorId = text(usb::record::kVid);
    info.productId = text(usb::record::kPid);
    info.locationId = text(usb::record::kLocation);
    info.serialNumber = text(usb::record::kSerialNumber);
    info.productName = text(usb::record::kName);
    // The fallback name is built from the ids, for example "USB Device 1a2b:3c4d"; with both ids
    // missing it is "USB Device :".
    if (info.productName.isEmpty())
        info.productName = QStringLiteral("USB Device %1:%2").arg(info.vendorId, info.productId);
    info.instancePath = text(usb::record::kPath);
    info.deviceId = text(usb::record::kDeviceId);
    info.isZorviDevice = info.vendorId.compare(QLatin1String(kZorviVid), Qt::CaseInsensitive) == 0;
    const QString hardwareId = text(usb::record::kHardwareId);
    // A hub is recognised by any of these hardware-id substrings, case-insensitively, or by the
    // class code below. Either check can set isHub, and neither clears it.
    for (const char *hub : {"USB\\ROOT_HUB", "USB\\USB20_HUB", "USB\\USB30_HUB"})
        if (hardwareId.contains(QLatin1String(hub), Qt::CaseInsensitive))
            info.isHub = true;

    // What the platform knows beyond the record.
    info.manufacturer = facts.value(QStringLiteral("manufacturer")).toString();
    // Without class_code, deviceClassCode and deviceClass keep their defaults.
    if (facts.contains(QStringLiteral("class_code"))) {
        info.deviceClassCode = facts.value(QStringLiteral("class_code")).toInt();
        info.deviceClass = deviceClassName(info.deviceClassCode);
        if (info.deviceClassCode == kHubClass)
            info.isHub = true;
    }
    info.bcdDevice = facts.value(QStringLiteral("bcd_device")).toString();
    info.parentHubId = facts.value(QStringLiteral("parent_hub")).toString();
    info.portNumber = facts.value(QStringLiteral("port_number")).toInt();
    info.depth = facts.value(QStringLiteral("depth")).toInt();
    info.maxPower = facts.value(QStringLiteral("max_power_ma")).toInt();
    // A measured rate from the facts takes precedence. Without one, only the record's super-speed
    // marker sets a speed; any other value, including a missing one read as kSpeedUnknown, leaves
    // speed at its default.
    if (facts.contains(QStringLiteral("speed_mbps")))
        info.speed = speedText(facts.value(QStringLiteral("speed_mbps")).toDouble());
    else if (r.value(usb::record::kUsbSpeed).toInt(usb::kSpeedUnknown) == usb::kSpeedSuper)
        info.speed = QStringLiteral("SuperSpeed");

    // A type is listed once however many records it has, while each record adds its own detail
    // entry with path and name. Types with no records add nothing, and the order is always HID,
    // UVC, UAC.
    auto addInterfaces = [&info](usb::InterfaceType type, const QList<QJsonObject> &records) {
        if (records.isEmpty())
            return;
        info.interfaces << type;
        for (const QJsonObject &rec : records)
            info.interfaceDetails << QVariantMap{{QStringLiteral("type"), usb::interfaceTypeName(type)},
                                                 {QStringLiteral("path"), rec.value(usb::record::kPath).toString()},
                                                 {QStringLiteral("name"), rec.value(usb::record::kName).toString()}};
    };
    addInterfaces(usb::InterfaceType::HID, device.hid);
    addInterfaces(usb::InterfaceType::UVC, device.uvc);
    addInterfaces(usb::InterfaceType::UAC, device.uac);
    return info;
}

QList<USBEnumerationService::USBDeviceInfo> USBEnumerationService::enumerateAllDevices()
{
    // Serializes whole enumerations; the static filters below work on copies and do not take the
    // lock.
    QMutexLocker lock(&m_mutex);
    const QList<usb::PlatformDevice> devices = m_backend.enumerate({});
    qCInfo(lcUsbEnumeration).noquote() << QStringLiteral("%1 enumeration found").arg(m_backend.name())
                                       << devices.size() << "USB devices";
    QList<USBDeviceInfo> out;
    out.reserve(devices.size());
    for (const usb::PlatformDevice &d : devices)
        out.append(fromPlatformDevice(d, m_backend.usbDeviceFacts(d.usb)));
    return out;
}

// Keeps matching entries in their original order without enumerating again.
QList<USBEnumerationService::USBDeviceInfo> USBEnumerationService::zorviDevices(const QList<USBDeviceInfo> &all)
{
    QList<USBDeviceInfo> out;
    for (const USBDeviceInfo &d : all)
        if (d.isZorviDevice)
            out.append(d);
    return out;
}

QList<USBEnumerationService::USBDeviceInfo> USBEnumerationService::hubs(const QList<USBDeviceInfo> &all)
{
    QList<USBDeviceInfo> out;
    for (const USBDeviceInfo &d : all)
        if (d.isHub)
            out.append(d);
    return out;
}

// Each call runs a full enumeration, unlike the static filters that reuse a list.
QList<USBEnumerationService::USBDeviceInfo> USBEnumerationService::enumerateZorviDevices()
{
    return zorviDevices(enumerateAllDevices());
}

QList<USBEnumerationService::USBDeviceInfo> USBEnumerationService::enumerateHubs()
{
    return hubs(enumerateAllDevices());
}

void USBEnumerationService::refresh()
{
    qCInfo(lcUsbEnumeration) << "Refreshing USB device enumeration";
    // Only signals; USBDiagnosticsService responds by clearing its cache and emitting
    // deviceTreeChanged.
    emit deviceTopologyChanged();
}

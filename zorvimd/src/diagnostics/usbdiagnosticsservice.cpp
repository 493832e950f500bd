/*
 * Builds the displayable list of USB devices from one enumeration and caches each device's map by
 * device id for detail lookups. A topology change reported by the enumeration service empties the
 * cache and emits deviceTreeChanged. refreshDevices clears the cache and asks enumeration to
 * refresh, which raises that same change. Only getUSBDeviceTree fills the cache, so
 * getDeviceDetails returns an empty map for every id until the tree is built again after a clear.
 */
#include "diagnostics/usbdiagnosticsservice.h"

#include "diagnostics/usbenumerationservice.h"
#include "zorvimd/logging.h"

namespace {
// Sixty copies of the character, used as the banner line in the log.
const QString kBanner = QString(60, QChar(0x2501)); // "━"
} // namespace

USBDiagnosticsService::USBDiagnosticsService(usb::Backend &backend, QObject *parent)
    : QObject(parent), m_enumeration(new USBEnumerationService(backend, this))
{
    connect(m_enumeration, &USBEnumerationService::deviceTopologyChanged, this, [this] {
        qCInfo(lcDiagnosticsUsb) << "USB topology changed, clearing cache";
        m_cache.clear();
        emit deviceTreeChanged();
    });
    qCInfo(lcDiagnosticsUsb) << "USBDiagnosticsService initialized";
}

USBDiagnosticsService::~USBDiagnosticsService()
{
    qCInfo(lcDiagnosticsUsb) << "USBDiagnosticsService destroyed";
}

QString USBDiagnosticsService::displayName(const QVariantMap &m)
{
    // A missing product name becomes "Unknown Device". Interface words are added in the fixed
    // order camera, audio, HID, whatever order the list has, and other types add nothing. For
    // example, "Lumo K4" with interfaces [HID, UVC] gives "Lumo K4 (camera, HID)".
    QString name = m.value(QStringLiteral("productName")).toString();
    if (name.isEmpty())
        name = QStringLiteral("Unknown Device");
    QStringList types;
    for (const QVariant &v : m.value(QStringLiteral("interfaces")).toList())
        types << v.toMap().value(QStringLiteral("type")).toString();
    QStringList words;
    if (types.contains(QLatin1String("UVC")))
        words << QStringLiteral("camera");
    if (types.contains(QLatin1String("UAC")))
        words << QStringLiteral("audio");
    if (types.contains(QLatin1String("HID")))
        words << QStringLiteral("HID");
    if (!words.isEmpty())
        name += QStringLiteral(" (%1)").arg(words.join(QStringLiteral(", ")));
    return name;
}

QVariantList USBDiagnosticsService::getUSBDeviceTree()
{
    qCInfo(lcDiagnosticsUsb).noquote() << kBanner;
    qCInfo(lcDiagnosticsUsb).noquote() << "Building USB Device Tree (Full System View)";
    qCInfo(lcDiagnosticsUsb).noquote() << kBanner;

    // One enumeration serves the three lists.
    const auto all = m_enumeration->enumerateAllDevices();
    // Both lists are filtered copies of the same snapshot and are used only for the counts logged
    // below.
    const auto zorvi = USBEnumerationService::zorviDevices(all);
    const auto hubs = USBEnumerationService::hubs(all);
    qCInfo(lcDiagnosticsUsb) << "Found" << all.size() << "USB devices in system";
    qCInfo(lcDiagnosticsUsb) << "Total devices:" << all.size();
    qCInfo(lcDiagnosticsUsb) << "  - Zorvi devices (VID 3f5b):" << zorvi.size();
    qCInfo(lcDiagnosticsUsb) << "  - USB Hubs:" << hubs.size();

    QVariantList out;
    // The output keeps enumeration order; indentLevel lets the view show the hub nesting.
    out.reserve(all.size());
    int n = 0;
    for (const auto &info : all) {
        QVariantMap m = info.toMap();
        m.insert(QStringLiteral("displayName"), displayName(m));
        m.insert(QStringLiteral("indentLevel"), info.depth);
        // Checked per device so the detailed dump is not built when debug logging is off; n counts
        // only the devices that are dumped.
        if (lcDiagnosticsUsb().isDebugEnabled()) {
            qCDebug(lcDiagnosticsUsb).noquote() << "Device #" << ++n;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Name:" << info.productName;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Manufacturer:" << info.manufacturer;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ VID:PID:" << info.vendorId + QLatin1Char(':') + info.productId;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Location ID:" << info.locationId;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Serial:" << info.serialNumber;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Device Class:" << info.deviceClass;
            qCDebug(lcDiagnosticsUsb).noquote() << "├─ Speed:" << info.speed;
            if (info.interfaces.isEmpty()) {
                qCDebug(lcDiagnosticsUsb).noquote() << "└─ Interfaces: None";
            } else {
                qCDebug(lcDiagnosticsUsb).noquote() << "└─ Interfaces:";
                for (qsizetype i = 0; i < info.interfaces.size(); ++i)
                    qCDebug(lcDiagnosticsUsb).noquote()
                        << (i + 1 == info.interfaces.size() ? "   └─" : "   ├─") << usb::interfaceTypeName(info.interfaces[i]);
            }
        }
        // Entries are inserted or overwritten by deviceId. Entries for devices that have gone stay
        // until the cache is next cleared.
        m_cache.insert(info.deviceId, m);
        out.append(m);
    }
    return out;
}

QVariantMap USBDiagnosticsService::getDeviceDetails(const QString &deviceId)
{
    const auto it = m_cache.constFind(deviceId);
    // A miss returns an empty map, which looks the same to callers as a device with no fields.
    if (it == m_cache.constEnd()) {
        qCWarning(lcDiagnosticsUsb) << "Device not found in cache:" << deviceId;
        return {};
    }
    return it.value();
}

void USBDiagnosticsService::refreshDevices()
{
    qCInfo(lcDiagnosticsUsb) << "Refreshing USB device enumeration";
    // Cleared here, and again by the topology-changed handler that refresh triggers.
    m_cache.clear();
    m_enumeration->refresh();
}

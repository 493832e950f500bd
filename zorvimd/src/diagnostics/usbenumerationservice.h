#pragma once
// Every USB device of the system (of the bus, on the virtual backend) as USBDeviceInfo for the
// diagnostics views. The platform's facts fill what the interface records leave out: speed,
// manufacturer, class, bcdDevice, hub, port, depth, power.

#include "zorvimd/common.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QVariantMap>

namespace usb {
class Backend;
struct PlatformDevice;
} // namespace usb

class USBEnumerationService : public QObject {
    Q_OBJECT
public:
    struct USBDeviceInfo {
        QString vendorId;
        QString productId;
        QString locationId;
        QString serialNumber;
        QString productName;
        QString manufacturer;
        QString deviceClass = QStringLiteral("Unknown");
        int deviceClassCode = 0;
        QString bcdDevice;
        QList<usb::InterfaceType> interfaces;
        QVariantList interfaceDetails;
        QString parentHubId;
        int portNumber = 0;
        int depth = 0;
        QString speed = QStringLiteral("Unknown");
        int maxPower = 0;
        QString registryEntryId;
        QString instancePath;
        QString deviceId;
        bool isZorviDevice = false;
        bool isHub = false;

        // The map form handed to QML: exactly mapKeys(), "interfaces" as [{"type": "HID"}...].
        QVariantMap toMap() const;
        // The keys of the map form, in their documented order.
        static const QStringList &mapKeys();
    };

    // The backend is lent, not owned; it must outlive the service.
    explicit USBEnumerationService(usb::Backend &backend, QObject *parent = nullptr);

    // One enumeration of every USB device, in the platform's order.
    QList<USBDeviceInfo> enumerateAllDevices();
    QList<USBDeviceInfo> enumerateZorviDevices();
    QList<USBDeviceInfo> enumerateHubs();
    static QList<USBDeviceInfo> zorviDevices(const QList<USBDeviceInfo> &all);
    static QList<USBDeviceInfo> hubs(const QList<USBDeviceInfo> &all);

    // One device from its platform records and facts (Backend::usbDeviceFacts).
    static USBDeviceInfo fromPlatformDevice(const usb::PlatformDevice &device, const QJsonObject &facts);
    // "Low Speed", "Full Speed", "High Speed", "SuperSpeed", "SuperSpeed+" from Mbit/s;
    // "Unknown" for 0 or less.
    static QString speedText(double mbps);
    // The USB-IF name of a bDeviceClass code; "Unknown" for codes without one.
    static QString deviceClassName(int code);

    void refresh();

signals:
    void deviceTopologyChanged();
    void deviceConnected(USBEnumerationService::USBDeviceInfo info);
    void deviceDisconnected(QString locationId);

private:
    usb::Backend &m_backend;
    QMutex m_mutex;
};

Q_DECLARE_METATYPE(USBEnumerationService::USBDeviceInfo)

#pragma once
// The USB device list for display, and a cache of each device's map by device id.

#include <QHash>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class USBEnumerationService;
namespace usb {
class Backend;
}

class USBDiagnosticsService : public QObject {
    Q_OBJECT
public:
    explicit USBDiagnosticsService(usb::Backend &backend, QObject *parent = nullptr);
    ~USBDiagnosticsService() override;

    // Every device as its map form plus "displayName" and "indentLevel", in enumeration
    // order; each map is cached under its "deviceId".
    QVariantList getUSBDeviceTree();
    QVariantMap getDeviceDetails(const QString &deviceId);
    void refreshDevices();

    // "Lumo K4 (camera, HID)": the product name and the words of its interface types.
    static QString displayName(const QVariantMap &deviceMap);

signals:
    void deviceTreeChanged();
    void deviceStateChanged(QString deviceId, QString state);

private:
    USBEnumerationService *m_enumeration;
    QHash<QString, QVariantMap> m_cache;
};

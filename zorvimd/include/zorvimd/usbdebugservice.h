#pragma once
// The USB diagnostics facade: the device tree and raw data of every USB device, and the
// location of a paired device's other half from the device controller. GUI thread.

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

class DeviceController;
class USBDiagnosticsService;
class QTimer;
namespace usb {
class Backend;
}

class USBDebugService : public QObject {
    Q_OBJECT
public:
    // Both are lent: the backend must outlive the service; a controller that goes away makes
    // the paired-location answer empty.
    USBDebugService(DeviceController *controller, usb::Backend &backend, QObject *parent = nullptr);
    ~USBDebugService() override;

    QVariantList getUSBDeviceTree();
    QVariantMap getDeviceDetails(const QString &deviceId);
    void refreshDevices();
    QVariantMap getRawEnumerationData(const QString &deviceId);
    // The location id of the other half of the paired device at locationId ("0x" ignored),
    // or "" when it has none.
    QString getPairedDeviceLocationId(const QString &locationId) const;
    // The keys of a device map, in their documented order (before "displayName" and
    // "indentLevel").
    static const QStringList &deviceMapKeys();

signals:
    void deviceTreeChanged();
    void deviceStateChanged(QString deviceId, QString state);

private:
    QPointer<DeviceController> m_controller;
    USBDiagnosticsService *m_diagnostics;
    QTimer *m_refreshTimer;
};

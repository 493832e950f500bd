#pragma once
// The USB diagnostics screen's object in QML: the device tree model and the raw data of every
// USB device, with the paired-location answer. GUI thread.

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class DeviceController;
class USBDebugService;
class USBTreeModel;
namespace usb {
class Backend;
}

class USBDebugManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *treeModel READ treeModel CONSTANT)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY deviceTreeChanged)
public:
    // The backend is lent and must outlive the manager.
    USBDebugManager(DeviceController *controller, usb::Backend &backend, QObject *parent = nullptr);
    ~USBDebugManager() override;

    QObject *treeModel() const;
    USBTreeModel *model() const { return m_model; }
    int deviceCount() const { return m_deviceCount; }

    Q_INVOKABLE QVariantMap getDeviceDetails(const QString &deviceId);
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE QVariantMap getRawData(const QString &deviceId);
    Q_INVOKABLE QVariantList getDeviceList();
    Q_INVOKABLE QString getPairedDeviceLocationId(const QString &locationId);

public slots:
    void updateDeviceTree();

signals:
    void deviceTreeChanged();
    void deviceStateChanged(QString deviceId, QString state);

private:
    USBDebugService *m_service = nullptr;
    USBTreeModel *m_model = nullptr;
    int m_deviceCount = 0;
};

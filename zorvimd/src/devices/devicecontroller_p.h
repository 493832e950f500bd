#pragma once
// Private side of the device controller.

#include "zorvimd/devicecontroller.h"

#include "devices/bar/schemacache.h"
#include "devices/compositedevice.h"
#include "devices/logicaldevice.h"
#include "devices/updateprotection.h"
#include "usb/devicemonitor.h"
#include "usb/hidcontroller.h"
#include "usb/uvccontroller.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QPair>
#include <QRecursiveMutex>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class DeviceServiceManager;

class DeviceController::Impl : public QObject {
    Q_OBJECT
public:
    // Adds the per-camera services (thumbnail reader, face polling) to a new camera's registry.
    using CameraServiceFactory = std::function<void(CameraDevice *, DeviceServiceManager *)>;
    static void setCameraServiceFactory(CameraServiceFactory factory);

    Impl(DeviceController &owner, usb::Backend &backend);
    ~Impl() override;

    void enumerateDevices();
    void onInterfaceAdded(usb::InterfaceType type, QJsonObject record);
    void onInterfaceRemoved(usb::InterfaceType type, const QJsonObject &record);
    void addCompositeDevice(const QString &id, const QString &serial, const QStringList &keys);
    void removeCompositeDevice(const QString &id);
    LogicalDevice *createLogicalDevice(const QString &ldId, const QString &serial, const QStringList &keys,
                                       CompositeDevice *device);
    void placeRefusedDevice(const QString &id, const QString &serial, const QStringList &keys,
                            CompositeDevice *device);
    void pairedInto(CompositeDevice *device, LogicalDevice *ld);
    void announceNewLogicalDevice(CompositeDevice *device, LogicalDevice *ld);
    void connectLogicalDevice(LogicalDevice *ld);
    void connectCompositeRelays(CompositeDevice *device, const QString &ldId);
    void dropComposite(const QString &compositeId);
    void onDeviceWillRestart(const QString &compositeId);
    // The protection flag is shared by all devices: it drops only when no logical device is
    // still upgrading. Returns the id of one that is, or an empty text.
    QString upgradingDevice() const;
    // The protection came down: details read meanwhile were empty, so every logical device
    // announces its details again.
    void protectionLowered();

    QVariantMap getVolatileDetails(const QString &id, bool startReads = true);
    zmd::DeviceType getDeviceType(const QString &id);

    LogicalDevice *logicalDevice(const QString &id) const;
    LogicalDevice *logicalDeviceOf(const QString &compositeId) const;
    CompositeDevice *compositeDevice(const QString &id) const;

    enum class Target { Camera, Bar, Primary };
    // The member an operation addresses, or null with the "feature not supported" line.
    CompositeDevice *target(const char *signature, const QString &id, Target kind, bool checkRecovery = true) const;
    template <class T>
    T *targetAs(const char *signature, const QString &id, Target kind, bool checkRecovery = true) const
    {
        return static_cast<T *>(target(signature, id, kind, checkRecovery));
    }

    DeviceController &owner;
    std::unique_ptr<usb::hid::Controller> hidController;
    std::unique_ptr<usb::uvc::Controller> uvcController;
    std::unique_ptr<DeviceMonitor> monitor;
    QRecursiveMutex mutex;
    bool backgroundReads = true;
    std::shared_ptr<zmd::bar::SchemaCache> schemaCache;
    UpdateProtection protection{[this] { return upgradingDevice(); }};
    std::map<QString, std::shared_ptr<CompositeDevice>> compositeDevices;
    QMap<QString, QList<QMetaObject::Connection>> compositeConnections;
    DeviceCatalog catalog;
    std::map<QString, std::unique_ptr<LogicalDevice>> logicalDevices;
    QHash<QString, QList<QPair<usb::InterfaceType, QJsonObject>>> pendingHidInterfaces;
    // Composite id -> nodes of its interfaces that could not be opened for lack of permission.
    QHash<QString, QStringList> deniedNodes;
    std::shared_ptr<std::atomic<int>> runningScans = std::make_shared<std::atomic<int>>(0);
};

// The private side of a controller, for the library's own code and its tests.
DeviceController::Impl *controllerImpl(const DeviceController &controller);

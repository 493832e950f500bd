/*
 * Declares the per-device service registry, which points at its device without owning it and owns
 * each registered service outright.
 */
#pragma once
// The services of one device, keyed by service id.

#include "devices/ideviceservice.h"

#include <QObject>

#include <map>
#include <memory>

class CompositeDevice;

class DeviceServiceManager : public QObject {
    Q_OBJECT
public:
    DeviceServiceManager(CompositeDevice *device, QObject *parent = nullptr);
    ~DeviceServiceManager() override;

    CompositeDevice *device() const { return m_device; }
    bool registerService(std::unique_ptr<IDeviceService> service);
    IDeviceService *service(const QString &serviceId) const;
    QStringList serviceIds() const;
    void stopAll(bool wait);

signals:
    // Emitted by stopAll once for each service it stopped, with the status read after stop
    // returned.
    void serviceStatusChanged(QString serviceId, IDeviceService::ServiceStatus status);
    void serviceError(QString serviceId, QString error);

private:
    CompositeDevice *m_device;
    // Keyed by serviceId(), so serviceIds() comes back sorted.
    std::map<QString, std::unique_ptr<IDeviceService>> m_services;
};

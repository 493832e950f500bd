/*
 * Declares the singleton coordinator that maps composite device ids to DeviceServiceManager
 * instances, with signals for registration, removal and the coordinated stop.
 */
#pragma once
// Process-wide registry of the per-device service registries.

#include "devices/deviceservicemanager.h"

#include <QObject>

#include <map>
#include <memory>

class CompositeDevice;

class ServiceCoordinator : public QObject {
    Q_OBJECT
public:
    static ServiceCoordinator &instance();
    // False once the coordinator's destructor has begun.
    static bool isAlive();

    bool registerDevice(CompositeDevice *device);
    DeviceServiceManager *getServiceManager(const QString &deviceId) const;
    void unregisterDevice(CompositeDevice *device);
    void shutdown();
    bool isShutDown() const { return m_shutDown; }

    ServiceCoordinator();
    ~ServiceCoordinator() override;

signals:
    void deviceRegistered(QString deviceId);
    void deviceUnregistered(QString deviceId);
    void allServicesStopped();
    void allServicesStarted();

private:
    // Ordered by composite device id; each manager is owned here and destroyed when its entry is
    // erased.
    std::map<QString, std::unique_ptr<DeviceServiceManager>> m_managers;
    bool m_shutDown = false;
};

/*
 * Keeps one DeviceServiceManager per composite device id inside a process-wide singleton, creating
 * it on registration and stopping its services before it is removed. registerDevice refuses a null
 * device or an id already present, and unregisterDevice removes only the manager whose device
 * pointer is the very object passed in. shutdown stops every manager's services once and emits
 * allServicesStopped. If shutdown never ran, the destructor runs it as a fallback, after first
 * setting a global flag so that isAlive already reports false.
 */
#include "devices/servicecoordinator.h"

#include "zorvimd/devicecontroller.h"

#include "devices/compositedevice.h"
#include "zorvimd/logging.h"

#include <atomic>
#include <exception>

namespace {
// Kept at namespace scope rather than as a member, so isAlive can answer without touching the
// instance, even while it is being destroyed.
std::atomic<bool> g_coordinatorDestroyed{false};
}

ServiceCoordinator &ServiceCoordinator::instance()
{
    // Created on the first call (C++ makes this initialization thread-safe) and destroyed during
    // static destruction, which is why the destructor guards against a missed shutdown.
    static ServiceCoordinator coordinator;
    return coordinator;
}

bool ServiceCoordinator::isAlive()
{
    return !g_coordinatorDestroyed.load();
}

ServiceCoordinator::ServiceCoordinator()
{
    qCDebug(lcCtrl) << "ServiceCoordinator initialized";
}

ServiceCoordinator::~ServiceCoordinator()
{
    // Set before the fallback shutdown, so isAlive is already false while services are being
    // stopped here.
    g_coordinatorDestroyed = true;
    if (!m_shutDown) {
        qCCritical(lcCtrl) << "ServiceCoordinator destroyed without explicit shutdown() call";
        qCCritical(lcCtrl) << "This indicates static destruction order issue - devices may be destroyed";
        qCCritical(lcCtrl) << "Call ServiceCoordinator::instance().shutdown() in MainApplication destructor";
        // The devices behind the managers may already be gone at this point. The catch keeps the
        // exception from leaving the destructor, where it would terminate the program.
        try {
            shutdown();
        } catch (...) {
            qCCritical(lcCtrl) << "Exception during ServiceCoordinator destruction - devices were already destroyed";
        }
    }
    // Destroys every manager, only after their services have been stopped.
    m_managers.clear();
}

bool ServiceCoordinator::registerDevice(CompositeDevice *device)
{
    if (!device) {
        qCWarning(lcCtrl) << "Cannot register null device";
        return false;
    }
    const QString id = device->id();
    // A second registration for an id that is already present leaves the first manager in place;
    // the caller must unregister first.
    if (m_managers.count(id)) {
        qCWarning(lcCtrl) << "Device" << id << "already registered";
        return false;
    }
    qCDebug(lcCtrl) << "Registering device:" << id;
    // The map owns the manager through unique_ptr, so erasing the entry destroys it.
    m_managers.emplace(id, std::make_unique<DeviceServiceManager>(device, this));
    emit deviceRegistered(id);
    return true;
}

DeviceServiceManager *ServiceCoordinator::getServiceManager(const QString &deviceId) const
{
    auto it = m_managers.find(deviceId);
    // The pointer is borrowed: it stays valid only until unregisterDevice or the destructor erases
    // the entry.
    return it == m_managers.end() ? nullptr : it->second.get();
}

void ServiceCoordinator::unregisterDevice(CompositeDevice *device)
{
    if (!device)
        return;
    auto it = m_managers.find(device->id());
    // Only the registry made for this very device object: a newer device with the same id
    // keeps its own.
    if (it == m_managers.end() || it->second->device() != device)
        return;
    // Copied because erasing the entry below destroys the key that it->first refers to.
    const QString id = it->first;
    qCDebug(lcCtrl) << "Unregistering device:" << id;
    // Services are stopped before the manager is erased, and the signal is emitted only after the
    // entry is gone.
    it->second->stopAll(true);
    m_managers.erase(it);
    emit deviceUnregistered(id);
}

void ServiceCoordinator::shutdown()
{
    // Repeated calls do nothing, so an explicit call followed by the destructor's fallback does
    // not stop services twice.
    if (m_shutDown)
        return;
    qCDebug(lcCtrl) << "ServiceCoordinator shutting down explicitly";
    m_shutDown = true;
    qCDebug(lcCtrl) << "Stopping all services across" << m_managers.size() << "devices";
    // Managers stay in the map after this; only unregisterDevice or the destructor removes them.
    for (const auto &[id, manager] : m_managers)
        manager->stopAll(true);
    emit allServicesStopped();
    qCDebug(lcCtrl) << "ServiceCoordinator shutdown complete";
}

void zmd::shutdownDeviceServices()
{
    ServiceCoordinator::instance().shutdown();
}

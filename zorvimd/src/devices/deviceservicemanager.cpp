/*
 * Owns the background services of one device in a map keyed by each service's id, so lookups and
 * listings come back in id order. Registration takes ownership and refuses a null service or an id
 * already present; a refused service is destroyed with its unique_ptr. stopAll touches only
 * services that report running and announces each one's new status through serviceStatusChanged.
 * The destructor stops and waits for every service before the map, and with it every service, is
 * destroyed.
 */
#include "devices/deviceservicemanager.h"

#include "zorvimd/logging.h"

#include <QStringList>

DeviceServiceManager::DeviceServiceManager(CompositeDevice *device, QObject *parent)
    : QObject(parent), m_device(device)
{
}

DeviceServiceManager::~DeviceServiceManager()
{
    stopAll(true);
    m_services.clear();
}

bool DeviceServiceManager::registerService(std::unique_ptr<IDeviceService> service)
{
    if (!service) {
        qCWarning(lcDeviceManagement) << "Cannot register null service";
        return false;
    }
    const QString key = service->serviceId();
    if (m_services.count(key)) {
        qCWarning(lcDeviceManagement) << "Service" << key << "already registered";
        return false; // the service handed over is destroyed here
    }
    qCDebug(lcDeviceManagement).noquote() << "Registering service:" << service->serviceName() << "(" << key << ")";
    m_services.emplace(key, std::move(service));
    return true;
}

IDeviceService *DeviceServiceManager::service(const QString &serviceId) const
{
    auto it = m_services.find(serviceId);
    return it == m_services.end() ? nullptr : it->second.get();
}

QStringList DeviceServiceManager::serviceIds() const
{
    QStringList ids;
    for (const auto &[key, s] : m_services)
        ids << key;
    return ids;
}

void DeviceServiceManager::stopAll(bool wait)
{
    qCDebug(lcDeviceManagement) << "Stopping all services";
    for (const auto &[key, s] : m_services) {
        if (!s->isRunning())
            continue;
        qCDebug(lcDeviceManagement) << "Stopping service:" << s->serviceName();
        s->stop(wait);
        emit serviceStatusChanged(key, s->status());
    }
}

/*
 * Exposes the USB backend built from the virtual bus path to callers, forwarding availability
 * queries to it and collecting a one-shot JSON listing of matching device interfaces.
 */
#include "zorvimd/platform.h"

#include "usb/backend.h"
#include "usb/devicemonitor.h"

#include <QJsonObject>

namespace zmd {

Platform::Platform(const QString &vbusPath) : m_backend(usb::makeBackend(vbusPath)) {}

Platform::~Platform() = default;

bool Platform::isAvailable() const
{
    return m_backend->isAvailable();
}

QString Platform::unavailableReason() const
{
    return m_backend->unavailableReason();
}

QJsonArray Platform::dumpInterfaces(const QStringList &vids, const QStringList &pids) const
{
    DeviceMonitor monitor(*m_backend);
    monitor.setSupportedVids(vids);
    monitor.setSupportedPids(pids);
    QJsonArray out;
    // Only signals emitted before enumerateDevices returns are collected: the monitor and this
    // connection end with the function, and out is captured by reference.
    QObject::connect(&monitor, &DeviceMonitor::interfaceAdded, [&out](usb::InterfaceType type, const QJsonObject &record) {
        out.append(QJsonObject{{QStringLiteral("type"), usb::interfaceTypeName(type)}, {QStringLiteral("record"), record}});
    });
    monitor.enumerateDevices();
    return out;
}

} // namespace zmd

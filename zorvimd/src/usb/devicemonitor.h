#pragma once
// Turns hot-plug notifications of the platform backend into a stream of interface events:
// every enumeration is compared with the previous one and each added or removed interface
// is reported once, with the record it carried when it was added.

#include "zorvimd/common.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QStringList>

#include <memory>

namespace usb {
class Backend;
}

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    // The backend is not owned and must outlive the monitor.
    explicit DeviceMonitor(usb::Backend &backend, QObject *parent = nullptr);
    ~DeviceMonitor() override;

    // Lowercase 4-digit hex vendor IDs; only these vendors are considered.
    void setSupportedVids(const QStringList &vids);
    QStringList supportedVids() const;
    // Product IDs; an empty list allows every PID.
    void setSupportedPids(const QStringList &pids);
    QStringList supportedPids() const;
    // Product IDs that are never reported ("4001").
    QStringList blockedPids() const;

    // One enumeration and comparison; emits the changes. Serialised: safe from any thread.
    void enumerateDevices();
    // Nothing to reset on this platform; logs only.
    void clearDeviceState();
    // Starts hot-plug notifications: every backend change runs an enumeration (a burst of
    // changes is coalesced into one). Idempotent. Call from the monitor's thread.
    void startMonitoring();

    // The interfaces known after the last enumeration, ascending by path.
    QList<QPair<usb::InterfaceType, QJsonObject>> knownInterfaces() const;

    class Impl;

signals:
    void devicesChanged();
    void interfaceAdded(usb::InterfaceType it, QJsonObject info);
    void interfaceRemoved(usb::InterfaceType it, QJsonObject info);

private:
    QStringList m_supportedVids;
    QStringList m_supportedPids;
    QStringList m_blockedPids;
    std::unique_ptr<Impl> d;
};

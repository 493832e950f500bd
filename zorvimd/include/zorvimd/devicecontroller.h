#pragma once
// Owner of every device; addresses devices by logical identifier.
// This first cut knows no USB layer yet: it loads the catalog and reports no devices.

#include "zorvimd/common.h"
#include "zorvimd/devicecatalog.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

class DeviceController : public QObject {
    Q_OBJECT
public:
    explicit DeviceController(QObject *parent = nullptr);
    ~DeviceController() override;

    const DeviceCatalog &catalog() const { return m_catalog; }

    void setSupportedVids(const QStringList &vids);
    QStringList supportedVids() const { return m_supportedVids; }

    // Logical device ids in the controller's order.
    QStringList getDeviceIds() const;
    // Details of a logical device; empty while an update or restart is under way.
    QVariantMap getVolatileDetails(const QString &id) const;
    zmd::DeviceType getDeviceType(const QString &id) const;

public slots:
    void enumerateDevices();

signals:
    void deviceAdded(const QString &id);
    void deviceRemoved(const QString &id, const QString &friendlyName);
    void deviceDetailsChanged(const QString &id);
    void enumerationFinished();

private:
    DeviceCatalog m_catalog;
    QStringList m_supportedVids;
};

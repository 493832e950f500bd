#include "viewmodels/devicelistmodel.h"

#include <zorvimd/devicecontroller.h>
#include <zorvimd/logging.h>

DeviceListModel::DeviceListModel(DeviceController *controller, QObject *parent)
    : QAbstractListModel(parent), m_controller(controller)
{
    // Queued: a change shows on the next turn of the event loop, after the controller has
    // finished the pairing step that announced it.
    connect(controller, &DeviceController::deviceAdded, this, &DeviceListModel::onDeviceAdded, Qt::QueuedConnection);
    connect(controller, &DeviceController::deviceRemoved, this,
            [this](const QString &id, const QString &) { onDeviceRemoved(id); }, Qt::QueuedConnection);
    connect(controller, &DeviceController::deviceDetailsChanged, this, &DeviceListModel::onDeviceDetailsChanged,
            Qt::QueuedConnection);
}

int DeviceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant DeviceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_ids.size())
        return {};
    const QString &id = m_ids.at(index.row());
    switch (role) {
    case HardwareId:
        return id;
    case FriendlyName:
        return m_controller->getVolatileDetails(id).value(QStringLiteral("name"));
    case SerialNumber:
        return m_controller->getSerialNumber(id);
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{HardwareId, "HardwareId"}, {FriendlyName, "FriendlyName"}, {SerialNumber, "SerialNumber"}};
}

void DeviceListModel::onDeviceAdded(const QString &id)
{
    // One row per id: an id announced again (a device that came back before its removal was
    // seen) refreshes its row instead of listing the device twice.
    if (m_ids.contains(id)) {
        qCDebug(lcDvm) << "Device already listed, refreshing its row:" << id;
        onDeviceDetailsChanged(id);
        return;
    }
    const int row = int(m_ids.size());
    beginInsertRows(QModelIndex(), row, row);
    m_ids.append(id);
    endInsertRows();
}

void DeviceListModel::onDeviceRemoved(const QString &id)
{
    const int row = int(m_ids.indexOf(id));
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_ids.removeAt(row);
    endRemoveRows();
}

void DeviceListModel::onDeviceDetailsChanged(const QString &id)
{
    const int row = int(m_ids.indexOf(id));
    if (row < 0)
        return;
    const QModelIndex i = index(row);
    emit dataChanged(i, i, {});
}

#pragma once
// The logical devices of the device selector, in the order the controller announced them. Only
// the ids are kept; every other column is asked of the controller when it is read.

#include <QAbstractListModel>
#include <QStringList>

class DeviceController;

class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum DeviceListRoles {
        DummyRole = Qt::UserRole + 1,
        HardwareId,
        FriendlyName,
        SerialNumber
    };
    Q_ENUM(DeviceListRoles)

    explicit DeviceListModel(DeviceController *controller, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void onDeviceAdded(const QString &id);
    void onDeviceRemoved(const QString &id);
    void onDeviceDetailsChanged(const QString &id);

    DeviceController *m_controller;
    QStringList m_ids;
};

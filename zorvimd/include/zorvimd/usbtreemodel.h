#pragma once
// The USB device tree for QML: a root, one bus node, a node per device and one per interface
// of a device. GUI thread.

#include <QAbstractItemModel>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <vector>

class USBTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum NodeType { RootNode = 0, BusNode = 1, DeviceNode = 2, InterfaceNode = 3 };
    Q_ENUM(NodeType)

    // DisplayRole is Qt's display role; the others continue from it and are not Qt's roles of
    // the same numbers. QML addresses them by name.
    enum CustomRole {
        DisplayRole = Qt::DisplayRole,
        NodeTypeRole = 1,
        VidRole = 2,
        PidRole = 3,
        LocationRole = 4,
        SerialRole = 5,
        StateRole = 6,
        CapabilitiesRole = 7,
        RawDataRole = 8,
        DeviceIdRole = Qt::UserRole + 1,
    };
    Q_ENUM(CustomRole)

    explicit USBTreeModel(QObject *parent = nullptr);
    ~USBTreeModel() override;

    // Replaces the tree with the given device maps (getUSBDeviceTree's form, or maps with
    // "name", "vid", "pid", "serial").
    void updateDevices(const QVariantList &devices);

    // "%1 (%2:%3)" with the name, vid and pid, then " @ location" when there is one.
    static QString deviceDisplayText(const QVariantMap &device);
    // "HID Interface (Human Interface Device)", ... or "<type> Interface".
    static QString interfaceDisplayText(const QString &type);

    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;

private:
    struct Item {
        int type = RootNode;
        QString display;
        QString deviceId;
        QVariantMap data;
        std::vector<std::unique_ptr<Item>> children;
        Item *parent = nullptr;
        int row = 0;
        Item *add(std::unique_ptr<Item> child);
    };
    Item *itemAt(const QModelIndex &index) const;

    std::unique_ptr<Item> m_root;
};

/*
 * Builds a tree model for the USB diagnostics view: an invisible root, one "USB Bus" node, one
 * node per device and one child per interface. updateDevices rebuilds the whole tree inside a
 * model reset from a list of device maps. Each Item owns its children through unique_ptr and
 * records its parent and row, so index() and parent() walk the tree directly instead of searching
 * it. Keys are read under their short documented names first and then under the diagnostics
 * service's long names, so maps of either shape display alike.
 */
#include "zorvimd/usbtreemodel.h"

#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <algorithm>

namespace {
// The documented key first; the diagnostics service's own key when the map has that instead.
QString value(const QVariantMap &m, const char *key, const char *fallback)
{
    // The fallback is read only when the primary value is empty and a fallback key is given;
    // {"vendorId": "3f5b"} asked for "vid" with fallback "vendorId" gives "3f5b".
    const QString v = m.value(QLatin1String(key)).toString();
    return v.isEmpty() && fallback ? m.value(QLatin1String(fallback)).toString() : v;
}
} // namespace

// The row is set to the child's index before it is appended; index() and parent() depend on row
// matching the position in children, which holds because this file only appends children or clears
// them all at once.
USBTreeModel::Item *USBTreeModel::Item::add(std::unique_ptr<Item> child)
{
    child->parent = this;
    child->row = int(children.size());
    children.push_back(std::move(child));
    return children.back().get();
}

// The root item is never handed out as an index; itemAt maps the invalid QModelIndex to it.
USBTreeModel::USBTreeModel(QObject *parent) : QAbstractItemModel(parent), m_root(std::make_unique<Item>())
{
    m_root->type = RootNode;
    m_root->display = QStringLiteral("USB Devices");
}

USBTreeModel::~USBTreeModel() = default;

QString USBTreeModel::deviceDisplayText(const QVariantMap &d)
{
    // An empty or absent name becomes "Unknown Device", so {"productName": "Cam", "vendorId":
    // "3f5b", "productId": "4061", "locationId": "2-3"} reads "Cam (3f5b:4061) @ 2-3".
    QString name = value(d, "name", "productName");
    if (name.isEmpty())
        name = QStringLiteral("Unknown Device");
    QString text = QStringLiteral("%1 (%2:%3)").arg(name, value(d, "vid", "vendorId"), value(d, "pid", "productId"));
    const QString location = d.value(QStringLiteral("locationId")).toString();
    if (!location.isEmpty())
        text += QStringLiteral(" @ %1").arg(location);
    return text;
}

QString USBTreeModel::interfaceDisplayText(const QString &type)
{
    if (type == QLatin1String("HID"))
        return QStringLiteral("HID Interface (Human Interface Device)");
    if (type == QLatin1String("UVC"))
        return QStringLiteral("UVC Interface (USB Video Class)");
    if (type == QLatin1String("UAC"))
        return QStringLiteral("UAC Interface (USB Audio Class)");
    // Any other type is shown with a generic suffix, so "CDC" becomes "CDC Interface".
    return QStringLiteral("%1 Interface").arg(type);
}

void USBTreeModel::updateDevices(const QVariantList &devices)
{
    // A reset is needed because clear() destroys every Item whose pointer was handed out in an
    // index; views must drop their indexes before that happens.
    beginResetModel();
    m_root->children.clear();
    auto bus = std::make_unique<Item>();
    bus->type = BusNode;
    bus->display = QStringLiteral("USB Bus");
    // The bus node is always created, so even an empty device list leaves one row under the root.
    Item *busItem = m_root->add(std::move(bus));
    // In port order, so that a refresh (a device plugged again) does not reorder the tree.
    QVariantList ordered = devices;
    // Sorting by locationId with zmd::naturalLess; stable_sort keeps the input order for devices
    // with equal or missing locations.
    std::stable_sort(ordered.begin(), ordered.end(), [](const QVariant &a, const QVariant &b) {
        return zmd::naturalLess(a.toMap().value(QStringLiteral("locationId")).toString(),
                                b.toMap().value(QStringLiteral("locationId")).toString());
    });
    for (const QVariant &v : ordered) {
        const QVariantMap d = v.toMap();
        auto device = std::make_unique<Item>();
        device->type = DeviceNode;
        // The device's id is copied onto each interface child as well, so a selected interface row
        // still reports the device it belongs to.
        device->deviceId = d.value(QStringLiteral("deviceId")).toString();
        device->data = d;
        device->display = deviceDisplayText(d);
        Item *deviceItem = busItem->add(std::move(device));
        // Interfaces are expected as a list of maps carrying "type"; a missing or non-list value
        // gives the device no children.
        for (const QVariant &i : d.value(QStringLiteral("interfaces")).toList()) {
            const QVariantMap itf = i.toMap();
            auto node = std::make_unique<Item>();
            node->type = InterfaceNode;
            node->deviceId = deviceItem->deviceId;
            node->data = itf;
            node->display = interfaceDisplayText(itf.value(QStringLiteral("type")).toString());
            deviceItem->add(std::move(node));
        }
    }
    endResetModel();
    // Logs the number of input entries.
    qCInfo(lcSystemUsb) << "USB tree model updated with" << devices.size() << "devices";
}

QHash<int, QByteArray> USBTreeModel::roleNames() const
{
    return {
        {DeviceIdRole, "deviceId"}, {DisplayRole, "display"},   {NodeTypeRole, "nodeType"},
        {VidRole, "vid"},           {PidRole, "pid"},           {LocationRole, "location"},
        {SerialRole, "serial"},     {StateRole, "state"},       {CapabilitiesRole, "capabilities"},
        {RawDataRole, "rawData"},
    };
}

USBTreeModel::Item *USBTreeModel::itemAt(const QModelIndex &index) const
{
    // A valid index carries the Item pointer that index() passed to createIndex.
    return index.isValid() ? static_cast<Item *>(index.internalPointer()) : m_root.get();
}

QVariant USBTreeModel::data(const QModelIndex &index, int role) const
{
    // The root has no data of its own.
    if (!index.isValid())
        return {};
    const Item *item = itemAt(index);
    switch (role) {
    case DeviceIdRole:
        return item->deviceId;
    case DisplayRole:
        return item->display;
    case NodeTypeRole:
        // The node type enum value (root, bus, device or interface), which lets QML tell the
        // levels apart.
        return item->type;
    case VidRole:
        return value(item->data, "vid", "vendorId");
    case PidRole:
        return value(item->data, "pid", "productId");
    case LocationRole:
        return item->data.value(QStringLiteral("locationId"));
    case SerialRole:
        return value(item->data, "serial", "serialNumber");
    case StateRole:
        return item->data.value(QStringLiteral("state"));
    case CapabilitiesRole:
        return item->data.value(QStringLiteral("capabilities"));
    case RawDataRole:
        return item->data;
    default:
        return {};
    }
}

QModelIndex USBTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // The model has a single column; any other column or a negative row yields an invalid index.
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0))
        return {};
    const Item *p = itemAt(parent);
    if (row >= int(p->children.size()))
        return {};
    // The internal pointer is the child Item itself, which data() and parent() read back through
    // itemAt.
    return createIndex(row, 0, p->children[size_t(row)].get());
}

QModelIndex USBTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const Item *p = itemAt(child)->parent;
    // Top-level items (the bus node) report the invalid parent, because the root is never exposed
    // as an index.
    if (!p || p == m_root.get())
        return {};
    // The parent's row was recorded by add(), so no search among the grandparent's children is
    // needed.
    return createIndex(p->row, 0, const_cast<Item *>(p));
}

int USBTreeModel::rowCount(const QModelIndex &parent) const
{
    // Only column 0 has children.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return int(itemAt(parent)->children.size());
}

int USBTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

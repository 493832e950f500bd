/*
 * Prints the system's USB devices for the tree command, either as box-drawn text lines taken from
 * the tree model or as a JSON array built from the manager's device list. Both forms ask a
 * PairedLocation callback for the paired location of each Zorvi device. UsbTreeCommand does
 * nothing until start() runs its SettledScanWait. When that emits settled, print() writes one of
 * the two forms and emits finished(0), or finished(1) when no manager was given.
 */
#include "cli/usbtree.h"

#include "cli/cliout.h"
#include "cli/listdevices.h"
#include "viewmodels/usbdebugmanager.h"

#include "zorvimd/usbdebugservice.h"
#include "zorvimd/usbtreemodel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace cli {
namespace {
const QStringList &deviceMapKeys()
{
    // Built once on first use. The fixed key order keeps every device object's keys in the same
    // order. A key missing from a map is written as JSON null.
    static const QStringList keys = USBDebugService::deviceMapKeys()
                                    + QStringList{QStringLiteral("displayName"), QStringLiteral("indentLevel"),
                                                  QStringLiteral("pairedLocationId")};
    return keys;
}

// One JSON value as text (QJsonDocument writes only arrays and objects).
QByteArray jsonText(const QJsonValue &value)
{
    // A bare value can't be serialised directly, so it is wrapped in a one-element array and the
    // brackets are cut off, e.g. the key speed becomes ["speed"] and then "speed".
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}
} // namespace

QStringList usbTreeLines(const USBTreeModel &model, const PairedLocation &paired)
{
    QStringList lines{QStringLiteral("USB Devices")};
    // Held in a std::function so the lambda can call itself for each child.
    std::function<void(const QModelIndex &, const QString &)> walk = [&](const QModelIndex &parent,
                                                                       const QString &indent) {
        const int rows = model.rowCount(parent);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = model.index(row, 0, parent);
            const bool last = row + 1 == rows;
            QString text = index.data(USBTreeModel::DisplayRole).toString();
            if (index.data(USBTreeModel::NodeTypeRole).toInt() == USBTreeModel::DeviceNode) {
                const QVariantMap d = index.data(USBTreeModel::RawDataRole).toMap();
                text += QStringLiteral(", %1").arg(d.value(QStringLiteral("speed")).toString());
                if (d.value(QStringLiteral("isZorviDevice")).toBool()) {
                    // With no callback, or an empty answer, the mark is just [Zorvi].
                    const QString other = paired ? paired(d.value(QStringLiteral("locationId")).toString()) : QString();
                    text += other.isEmpty() ? QStringLiteral(" [Zorvi]")
                                            : QStringLiteral(" [Zorvi, paired with %1]").arg(other);
                }
            }
            // The last child gets └─ and passes spaces down to its children, because no sibling
            // line follows below it. Other children pass │ down, e.g. a grandchild under a first
            // root reads "│  └─ ".
            lines << indent + (last ? QStringLiteral("└─ ") : QStringLiteral("├─ ")) + text;
            walk(index, indent + (last ? QStringLiteral("   ") : QStringLiteral("│  ")));
        }
    };
    walk({}, QString());
    return lines;
}

QByteArray usbTreeJson(const QVariantList &devices, const PairedLocation &paired)
{
    QByteArray out = "[";
    bool firstDevice = true;
    for (const QVariant &v : devices) {
        QVariantMap d = v.toMap();
        const bool zorvi = d.value(QStringLiteral("isZorviDevice")).toBool();
        // Non-Zorvi devices still get the key, as an empty string.
        d.insert(QStringLiteral("pairedLocationId"),
                 zorvi && paired ? paired(d.value(QStringLiteral("locationId")).toString()) : QString());
        out += firstDevice ? "\n  {" : ",\n  {";
        firstDevice = false;
        bool firstKey = true;
        for (const QString &key : deviceMapKeys()) {
            out += firstKey ? "\n    " : ",\n    ";
            firstKey = false;
            out += jsonText(key) + ": " + jsonText(QJsonValue::fromVariant(d.value(key)));
        }
        out += "\n  }";
    }
    // An empty list prints "[]" on a single line.
    out += devices.isEmpty() ? "]\n" : "\n]\n";
    return out;
}

UsbTreeCommand::UsbTreeCommand(DeviceController *controller, USBDebugManager *manager, int maxWaitMs, QObject *parent)
    : QObject(parent), m_manager(manager), m_wait(new SettledScanWait(controller, maxWaitMs, this))
{
    connect(m_wait, &SettledScanWait::settled, this, &UsbTreeCommand::print);
}

void UsbTreeCommand::start()
{
    m_wait->start();
}

void UsbTreeCommand::print()
{
    if (!m_manager) {
        printError(ErrorCode::Io, QStringLiteral("USB diagnostics not available"));
        emit finished(1);
        return;
    }
    auto paired = [this](const QString &location) { return m_manager->getPairedDeviceLocationId(location); };
    if (jsonOutput()) {
        printRaw(usbTreeJson(m_manager->getDeviceList(), paired));
    } else {
        // The tree model is updated only on the text path, which reads from it.
        m_manager->updateDeviceTree();
        cli::print(usbTreeLines(*m_manager->model(), paired).join(QLatin1Char('\n')));
    }
    emit finished(0);
}

} // namespace cli

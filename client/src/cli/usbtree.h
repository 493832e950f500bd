#pragma once
// --usb-tree: every USB device of the system as a tree for people, the maker's devices marked
// with the location of their paired half; with --json one JSON array of the device maps.

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <functional>

class DeviceController;
class USBDebugManager;
class USBTreeModel;

namespace cli {

using PairedLocation = std::function<QString(const QString &locationId)>;

// The tree model's nodes as indented lines under "USB Devices".
QStringList usbTreeLines(const USBTreeModel &model, const PairedLocation &paired);
// The device maps as a JSON array; each map's keys in their documented order, then
// "displayName", "indentLevel" and "pairedLocationId".
QByteArray usbTreeJson(const QVariantList &devices, const PairedLocation &paired);

// Waits for the first scan (so that pairing is known), then prints and emits finished().
class UsbTreeCommand : public QObject {
    Q_OBJECT
public:
    UsbTreeCommand(DeviceController *controller, USBDebugManager *manager, int maxWaitMs, QObject *parent = nullptr);
    void start();

signals:
    void finished(int exitCode);

private:
    void print();

    USBDebugManager *m_manager;
    class SettledScanWait *m_wait;
};

} // namespace cli

#pragma once
// The headless commands (--list-devices, --usb-tree, --update-firmware, --get-settings,
// --set-settings, --dump-interfaces). What was asked for goes to standard output, logs to stderr; each
// command ends the event loop with its exit code.

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class DeviceCatalog;
class DeviceController;
class USBDebugManager;
namespace zmd {
class Platform;
}

namespace cli {

// Prints the interface records one enumeration reports, as a JSON array of {"type", "record"}.
void dumpInterfaces(const zmd::Platform &platform, const DeviceCatalog &catalog);

class HeadlessCommands : public QObject {
    Q_OBJECT
public:
    // The controller is not owned and must outlive the commands.
    explicit HeadlessCommands(DeviceController *controller, QObject *parent = nullptr);

    // For --usb-tree; not owned.
    void setUsbDebugManager(USBDebugManager *manager);

    // Starts the command the options ask for, once the first scan has been asked for.
    void start();
    // Runs the command the options ask for (firmware update when no other is given).
    void run();

    void handleListDevices();
    void handleFirmwareUpdate();
    void triggerFirmwareUpdate(const QString &id);
    // --get-settings / --set-settings on the targeted bar.
    void handleGetSettings();
    void handleSetSettings();

private:
    static void exit(int code);
    // Reads the bar's settings document (schema detection first), bounded in time.
    void readBarSettings(const QString &id, std::function<void(const QJsonObject &)> done);

    DeviceController *m_deviceController = nullptr;
    USBDebugManager *m_usbDebugManager = nullptr;
};

} // namespace cli

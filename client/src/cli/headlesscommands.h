#pragma once
// The headless commands (--list-devices, --update-firmware, --get-settings, --set-settings,
// --dump-interfaces). What was asked for goes to standard output, logs to stderr; each
// command ends the event loop with its exit code.

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class DeviceCatalog;
class DeviceController;
class DiagnosticUpdaterManager;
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

    // The manager that runs --update-firmware (not owned).
    void setUpdaterManager(DiagnosticUpdaterManager *manager) { m_updaterManager = manager; }

    // Runs the command the options ask for (firmware update when no other is given).
    void run();
    // Warns about every update whose process died mid-transfer (from the update history).
    static void warnInterruptedUpdates();

    void handleListDevices();
    void handleFirmwareUpdate();
    void triggerFirmwareUpdate(const QString &id);
    // --get-settings / --set-settings on the targeted bar.
    void handleGetSettings();
    void handleSetSettings();

private:
    static void exit(int code);
    // Runs `then` once every device has read its firmware information, or after a bounded wait.
    void whenFirmwareInfoRead(std::function<void()> then, int waitedMs = 0);
    // Reads the bar's settings document (schema detection first), bounded in time.
    void readBarSettings(const QString &id, std::function<void(const QJsonObject &)> done);

    DeviceController *m_deviceController = nullptr;
    DiagnosticUpdaterManager *m_updaterManager = nullptr;
};

} // namespace cli

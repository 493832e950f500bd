#pragma once
// The headless commands, one per run, declared in one table (cli/commandline.h: name, the
// options it takes, description, run function). What was asked for goes to standard output,
// logs to stderr; each command ends the event loop with its exit code.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class DeviceCatalog;
class DeviceController;
class DiagnosticUpdaterManager;
class USBDebugManager;
namespace zmd {
class DeviceLock;
class Platform;
}
namespace shell {
class SignalRelay;
}

namespace cli {

struct ControlChange;

// Prints the interface records one enumeration reports, as a JSON array of {"type", "record"}.
void dumpInterfaces(const zmd::Platform &platform, const DeviceCatalog &catalog);

// The members of a settings document that the bar's own document does not have, and those
// whose type differs ("network.hostname: text expected"), as dotted paths.
struct SettingsCheck {
    QStringList unknown;
    QStringList wrongType;
};
SettingsCheck checkSettingsAgainst(const QJsonObject &wanted, const QJsonObject &schema);

class HeadlessCommands : public QObject {
    Q_OBJECT
public:
    // The controller is not owned and must outlive the commands.
    explicit HeadlessCommands(DeviceController *controller, QObject *parent = nullptr);
    ~HeadlessCommands() override;

    // The manager that runs --update-firmware (not owned).
    void setUpdaterManager(DiagnosticUpdaterManager *manager) { m_updaterManager = manager; }
    // For --usb-tree; not owned.
    void setUsbDebugManager(USBDebugManager *manager);
    // For --dump-interfaces; not owned.
    void setPlatform(const zmd::Platform *platform) { m_platform = platform; }

    // Runs the command of this run once the devices it needs have settled (the first scan has
    // been asked for already).
    void start();
    // Warns about every update whose process died mid-transfer (from the update history).
    static void warnInterruptedUpdates();

    // The run functions of the command table.
    void listDevices();
    void usbTree();
    void dumpInterfacesCommand();
    void updateFirmware();
    void getSettings();
    void setSettings();
    void getControls();
    void getControl();
    void setControl();
    void setControlsFromFile();
    void getThumbnail();

private:
    static void exit(int code);
    // Reads the bar's settings document (schema detection first), bounded in time.
    void readBarSettings(const QString &id, std::function<void(const QJsonObject &)> done);
    // The camera the options target, for a read or a write; empty with the error printed.
    QString cameraTarget(bool writes);
    // Takes the device's lock shared with firmware updates (another program may be using it),
    // trying until --wait runs out, then runs then; "busy" when it never came free.
    void withDeviceLock(const QString &id, std::function<void()> then);
    // Sends checked changes to the targeted camera and ends the run.
    void applyChanges(const QList<ControlChange> &changes);

    DeviceController *m_deviceController = nullptr;
    DiagnosticUpdaterManager *m_updaterManager = nullptr;
    USBDebugManager *m_usbDebugManager = nullptr;
    const zmd::Platform *m_platform = nullptr;
    shell::SignalRelay *m_signals = nullptr;
    std::unique_ptr<zmd::DeviceLock> m_lock;
};

} // namespace cli

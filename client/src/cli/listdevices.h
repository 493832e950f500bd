#pragma once
// --list-devices: waits until the first scan has delivered its devices and their pairing has
// settled (the fixed wait is only the upper bound), then prints the devices for people or,
// with --json, as one JSON array.

#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class DeviceController;
class QTimer;

namespace cli {

// The details' "usb_speed" as text: "superspeed" (0), "usb2" (1), otherwise "unknown".
QString usbSpeedText(const QVariant &speed);
// "fw_version", with " (fw_version_minor)" when present; "" when not read.
QString firmwareVersionText(const QVariantMap &fwInfo);
// The listing's firmware text of a device: its own version, then its camera half's.
QString firmwareLine(const QVariantMap &details);

// One device of the people listing: the lines "  Name: ..." to the empty line, and a line per
// access problem.
QStringList deviceLines(const QString &id, const QVariantMap &details, const QStringList &accessProblems = {});
// One device of the --json listing.
QJsonObject deviceJson(const QString &id, const QVariantMap &details, const QStringList &accessProblems = {});
// A bar in its DFU bootloader ({id, serial, port_path, vid_pid}), for people and for --json.
QStringList bootloaderLines(const QVariantMap &bootloader);
QJsonObject bootloaderJson(const QVariantMap &bootloader);

// "no access to <node>: install the udev rules, see README".
QString accessProblemText(const QString &node);
QStringList accessProblems(const QStringList &nodes);

// True when the details of a device are final for a listing: not pairing, firmware
// information read where the device has HID.
bool detailsSettled(const QVariantMap &details);

// Waits until the controller's first scan has delivered its devices and each device's details
// have settled, or maxWaitMs, whichever comes first; then emits settled() once. With
// ZVX_LIST_FULL_WAIT=1 in the environment it always waits maxWaitMs (for comparisons in tests).
class SettledScanWait : public QObject {
    Q_OBJECT
public:
    // The devices to wait for, asked after the scan and at every change: nullopt while that
    // cannot be told yet. Asking a device's details starts its firmware read, so only these
    // devices are read.
    using Scope = std::function<std::optional<QStringList>()>;

    SettledScanWait(DeviceController *controller, int maxWaitMs, QObject *parent = nullptr);
    // Without a scope every device is waited for (the listing).
    void setScope(Scope scope) { m_scope = std::move(scope); }
    // The controller's first scan must have been asked for already.
    void start();

signals:
    void settled();

private:
    void check();
    void finish();

    DeviceController *m_controller;
    Scope m_scope;
    QTimer *m_deadline;
    QTimer *m_poll;
    bool m_scanFinished = false;
    bool m_done = false;
    bool m_waitFull = false;
};

// Prints the listing (people or --json) once the scan has settled, then emits finished().
class DeviceListing : public QObject {
    Q_OBJECT
public:
    DeviceListing(DeviceController *controller, int maxWaitMs, QObject *parent = nullptr);
    // Where the bars in their bootloader come from (read when the listing prints).
    void setBootloaderSource(std::function<QVariantList()> source) { m_bootloaders = std::move(source); }
    void start();

signals:
    void finished(int exitCode);

private:
    void print();

    DeviceController *m_controller;
    SettledScanWait *m_wait;
    std::function<QVariantList()> m_bootloaders;
};

} // namespace cli

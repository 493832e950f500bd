#pragma once
// Audio firmware update of a bar from a bundle, outside the device model: the DFU command
// straight to the bar's HID interface, dfu-util for the transfer, and USB enumeration to
// follow the bar into its bootloader and back. A phase machine with timings, progress 0-100
// and timestamped log lines.
//
// Threading: lives on a thread with an event loop (the GUI thread in the application). Every
// wait is a timer or a process signal of that thread; the bundle is unpacked on the global
// thread pool. stopUpdate() may be called from any thread. Each run carries a generation
// number, so a timer, listing or process signal of an ended run does nothing: an update ends
// exactly once.
//
// The transfer is pinned to the bootloader of this bar (its serial, else its port path). The
// update refuses to start when another device answering 3f5b:4061 is attached that the pin
// cannot tell apart, and transfers only to a bootloader that appeared after this bar was told
// to enter DFU.
//
// Once the bar has been told to enter DFU (isCommitted()), a stop does not end the run: the
// transfer finishes and the bar comes back (stopDeferred says so). A transfer that fails is
// retried once from the start. A run that fails while the bar's bootloader is still on the bus
// reports isStranded(), so that the caller can give the recovery command.

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QProcess;
class QTimer;

namespace usb {
class Backend;
}

class DiagnosticFirmwareUpdater : public QObject {
    Q_OBJECT
public:
    enum Phase {
        Idle = 0,
        ExtractingFirmware = 1,
        EnteringDFU = 2,
        TransferringFirmware = 3,
        ApplyingFirmware = 4,
        WaitingForReconnect = 5,
        Complete = 6,
        Failed = 7,
    };
    Q_ENUM(Phase)

    // backend: where the bar is looked for (zmd::Platform::backend()); it must outlive the updater.
    explicit DiagnosticFirmwareUpdater(usb::Backend &backend, QObject *parent = nullptr);
    ~DiagnosticFirmwareUpdater() override;

    bool isRunning() const { return m_running; }
    // The bar has been sent into its bootloader and is not back yet: stopping now would strand it.
    bool isCommitted() const { return m_committed; }
    // After a failure: the bar's bootloader was still on the bus (serial in bootloaderSerial()).
    bool isStranded() const { return m_stranded; }
    QString bootloaderSerial() const;
    Phase phase() const { return m_phase; }
    int progress() const { return m_progress; }

    // dfu-util's transfer percentage as overall progress: 25 + p * 50 / 100, p clamped.
    static int transferProgress(int dfuPercent);

    // A bar in its DFU bootloader: 3f5b:4061 with no HID (a first-generation bar whose own id is
    // 4061 has HID and is not one). id: its location, the identifier its bar had.
    struct Bootloader {
        QString id;
        QString serial;
        QString portPath; // dfu-util's -p, for a bootloader without a serial
        QString vidPid;
    };
    static QList<Bootloader> findBootloaders(usb::Backend &backend);
    // Calls onChange on context's thread whenever the bus changed (a bootloader may have come
    // or gone), until context is destroyed.
    static void onBusChanged(usb::Backend &backend, QObject *context, std::function<void()> onChange);

public slots:
    // vidPid empty = "3f5b:4074". deviceId (the logical identifier, i.e. the bar's location)
    // picks the bar when several answer that VID:PID.
    void startUpdate(const QString &firmwareFilePath, const QString &deviceId, const QString &vidPid = QString());
    // A bar found in its bootloader (a failed update left it there): the transfer, pinned to
    // that serial (else that dfu-util port path), then the wait for the bar to come back.
    void startRecovery(const QString &firmwareFilePath, const QString &bootloaderSerial, const QString &portPath);
    // Ends the run, unless the bar is in (or on its way to) its bootloader: then the request is
    // noted, stopDeferred is emitted, and the run goes on until the bar is back.
    void stopUpdate();

signals:
    void logMessage(const QString &timestamp, const QString &level, const QString &message);
    void progressChanged(int percentage);
    void phaseChanged(DiagnosticFirmwareUpdater::Phase phase, const QString &status);
    void phaseCompleted(DiagnosticFirmwareUpdater::Phase phase, int durationSeconds);
    void phaseProgress(DiagnosticFirmwareUpdater::Phase phase, int elapsedSeconds);
    void updateComplete(int totalDurationSeconds);
    void updateFailed(const QString &errorMessage, DiagnosticFirmwareUpdater::Phase phase);
    void committedChanged(bool committed);
    void stopDeferred(const QString &reason);

private:
    struct Impl;
    friend struct Impl;

    bool m_running = false;
    bool m_committed = false;
    bool m_stranded = false;
    Phase m_phase = Idle;
    int m_progress = 0;
    std::unique_ptr<Impl> d;
};

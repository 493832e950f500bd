#pragma once
// `--update-firmware FILE` once the target is known: starts the right update of the update
// manager, reports it for the person (plain lines in a pipe, one redrawn progress line on a
// terminal, one JSON event per line with --json), keeps the machine from suspending while it
// runs, records it in the update history and ends with finished(exitCode) exactly once.
//
// SIGINT, SIGTERM and SIGHUP: before the camera's install and before the DFU command the update
// stops cleanly (recorded as "stopped", exit code 128 + the signal). While the camera installs,
// or from the DFU command until the bar is back, stopping would leave the device unusable: the
// first signal only says so and the update finishes; the third forces the program to quit
// (recorded as "stranded" when the bar may be left in its bootloader).
//
// One update per device on the machine: a DeviceLock on the device's serial is held for the run.

#include "cli/cliout.h"
#include "zorvimd/devicelock.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class DeviceController;
namespace shell {
class SignalRelay;
}
class DiagnosticUpdaterManager;
class SleepInhibitor;
class UpdateHistory;

class FirmwareUpdateCommand : public QObject {
    Q_OBJECT
public:
    enum class Mode { Plain, Terminal, Json };
    // --json wins; otherwise a terminal on standard output gets the progress line.
    static Mode modeFor(bool json);

    // Prints an error that ends the command before an update starts, in the mode's form.
    static void printError(Mode mode, const QString &message, cli::ErrorCode code = cli::ErrorCode::Unsupported);
    // One JSON event line on standard output.
    static void printJson(const QJsonObject &event);

    FirmwareUpdateCommand(DeviceController *controller, DiagnosticUpdaterManager *manager, Mode mode,
                          QObject *parent = nullptr);
    ~FirmwareUpdateCommand() override;

    // History location; the default when never called.
    void setHistoryPath(const QString &path);

    void start(const QString &file, const QString &id);
    // A bar found in its DFU bootloader (bootloader: one map of the manager's bootloaders()).
    void startRecovery(const QString &file, const QVariantMap &bootloader);

    // Text of the progress line (without the carriage return), for a phase, percent and time.
    static QString progressLine(const QString &phase, int percent, qint64 elapsedMs, int width = 24);

signals:
    void finished(int exitCode);

private:
    void out(const QString &line);
    void err(const QString &line);
    void setPhase(const QString &phase, const QString &status);
    void setPercent(int percent);
    void setStagePercent(int base, int span, int raw);
    void redraw();
    void endProgressLine();
    void onCompleted(const QString &title, int totalSeconds);
    void onFailed(const QString &title, const QString &message);
    void waitForReturn();
    void finish(int code);
    void onSignal(int number);
    bool mustFinish() const;
    void setAudioPhase(int number);
    // Takes the device's update lock (waiting up to --wait), then runs then; on failure says why.
    void lockDeviceThen(const QString &key, std::function<void()> then);
    // The update itself, once its device is locked.
    void begin(const QString &file, const QString &id, const QString &kind);
    bool checkRegularFile(const QString &file);
    void connectManager();
    QString recoveryCommand() const;

    QPointer<DeviceController> m_controller;
    QPointer<DiagnosticUpdaterManager> m_manager;
    Mode m_mode;
    SleepInhibitor *m_inhibitor = nullptr;
    std::unique_ptr<UpdateHistory> m_history;
    QString m_historyKey;
    QString m_file;
    zmd::DeviceLock m_lock;
    bool m_recovery = false;
    bool m_deferredSaid = false;
    QString m_id;
    QString m_serial;
    QString m_name;
    QString m_fromVersion;
    QString m_cameraFromVersion; // a bar's camera half
    QString m_phase;
    int m_percent = 0;
    int m_audioTenth = -1;
    bool m_done = false;
    QString m_kind;
    bool m_lineOpen = false;
    bool m_ended = false;
    bool m_seenGone = false;
    shell::SignalRelay *m_signals = nullptr;
    bool m_cameraInstalling = false;
    bool m_dfuWriting = false;
    int m_signalsWhileCritical = 0;
    int m_stopSignal = 0; // the signal that stopped the update, 0 while none did
    bool m_giveUpReturnWait = false;
    int m_totalSeconds = 0;
    QElapsedTimer m_elapsed;
    QElapsedTimer m_returnWait;
    QElapsedTimer m_infoWait;
    QTimer m_redraw;
    QTimer m_returnPoll;
};

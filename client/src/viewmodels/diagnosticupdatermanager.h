#pragma once
// Runs firmware updates for the user interface and the command line: the audio update of a
// bar, a camera update, and the bar update (its camera first, then its audio system,
// following the bar across its reboot by USB serial number). Offers filtered device lists
// for the dialogs and refuses bar firmware downgrades across the protection threshold.
//
// Every start takes the device's machine-wide update lock (zmd::DeviceLock, by serial), so that
// the window and a command line never update one device together; a held lock refuses the
// start with the holder's pid. Firmware files are read on the global thread pool.
//
// Lives on the GUI thread; its timers and the updaters' and controller's signals arrive there.

#include "zorvimd/camerafirmwareupdater.h"
#include "zorvimd/common.h"
#include "zorvimd/devicelock.h"
#include "zorvimd/firmwarebundleinfo.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <optional>

class DeviceController;
class AudioUpdateStep;
namespace usb {
class Backend;
}

class DiagnosticUpdaterManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(int currentPhase READ currentPhase NOTIFY currentPhaseChanged)
    Q_PROPERTY(int progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool isBarUpdateRunning READ isBarUpdateRunning NOTIFY isBarUpdateRunningChanged)
    Q_PROPERTY(bool isCameraUpdateRunning READ isCameraUpdateRunning NOTIFY isCameraUpdateRunningChanged)
    // False while a bar is in (or on its way to) its DFU bootloader: Stop and Close must wait.
    Q_PROPERTY(bool canStop READ canStop NOTIFY canStopChanged)
    // Bars in their DFU bootloader (as bootloaders() gives them), kept current in the background.
    Q_PROPERTY(QVariantList bootloaderList READ bootloaderList NOTIFY bootloaderListChanged)
public:
    static constexpr auto kT1Pid = "4060";
    static constexpr int kCameraStepTimeoutMs = 90000;
    static constexpr int kAfterCameraDoneMs = 8000;
    static constexpr int kPollPeriodMs = 1000;
    static constexpr int kMaxPollAttempts = 60;
    static constexpr int kHidReadinessMs = 15000;
    static constexpr auto kDowngradeThreshold = "1.9.0";

    // viewModel: the device view model; its "id" property is the selected device. backend:
    // the USB access the audio updater uses (the controller's); without it audio steps fail.
    DiagnosticUpdaterManager(DeviceController *controller, QObject *viewModel, QObject *parent = nullptr);
    DiagnosticUpdaterManager(DeviceController *controller, QObject *viewModel, usb::Backend *backend,
                             QObject *parent = nullptr);
    ~DiagnosticUpdaterManager() override;

    bool isRunning() const { return m_isRunning; }
    int currentPhase() const { return m_currentPhase; }
    int progress() const { return m_progress; }
    QString statusMessage() const { return m_statusMessage; }
    bool isBarUpdateRunning() const { return m_isBarUpdateRunning; }
    bool isCameraUpdateRunning() const { return m_isCameraUpdateRunning; }
    bool canStop() const;
    // The last audio update failed with the bar left in its bootloader.
    bool isStranded() const;
    // The last start was refused before anything was sent (version rule, the wrong file or device).
    bool lastStartRefused() const { return m_lastStartRefused; }

    // Bars in their DFU bootloader, as {id, serial, port_path, vid_pid} maps.
    Q_INVOKABLE QVariantList bootloaders() const;
    QVariantList bootloaderList() const { return m_bootloaderList; }
    // Lists the bootloaders again soon; bootloaderListChanged when they changed.
    Q_INVOKABLE void refreshBootloaders();
    // Writes the bundle's audio image to the bar in the bootloader `bootloaderId` and waits for
    // the bar to come back; ends with updateCompleted or updateErrorOccurred.
    Q_INVOKABLE void startRecovery(const QString &pfaFilePath, const QString &bootloaderId);

    Q_INVOKABLE void startUpdate(const QString &pfaFilePath, const QString &deviceId);
    Q_INVOKABLE void startUpdate(const QString &pfaFilePath);
    Q_INVOKABLE void stopUpdate();
    Q_INVOKABLE void startCameraUpdate(const QString &firmwarePath, const QString &deviceId);
    Q_INVOKABLE void startCameraUpdate(const QString &firmwarePath);
    Q_INVOKABLE void startBarUpdate(const QString &firmwarePath, const QString &deviceId);
    Q_INVOKABLE void startBarUpdate(const QString &firmwarePath);
    // Ends whichever camera or bar update runs (beyond the dialogs: the command line's
    // interrupt). The device is left as after a failure: session ended, protection lifted.
    Q_INVOKABLE void stopAllUpdates(const QString &reason);

    Q_INVOKABLE QStringList getAvailableDevices();
    Q_INVOKABLE QStringList getAvailableCameraDevices();
    Q_INVOKABLE QStringList getAvailableBarDevices();
    Q_INVOKABLE QString getDeviceIdByIndex(int index) const;
    Q_INVOKABLE QString getCameraDeviceIdByIndex(int index) const;
    Q_INVOKABLE QString getBarDeviceIdByIndex(int index) const;

    // Display number of an audio updater phase (its enum value), and of a camera updater phase
    // with its status text.
    static int audioPhaseNumber(int audioPhase);
    static int expectedSecondsForAudioPhase(int number);
    static std::pair<int, QString> cameraPhaseDisplay(CameraFirmwareUpdater::Phase phase, const QString &status);
    // Transfer share of the audio updater's progress (25..74 -> 0..98); nothing outside it.
    static std::optional<int> audioTransferPercent(int progress);
    // Whether a bar on `current` may not go to `bundle` (both version texts).
    static bool isDowngradeBlocked(const QString &current, const QString &bundle);
    // --allow-older / --allow-reinstall: the version rule's overrides for the next updates.
    void setVersionOverrides(bool allowOlder, bool allowReinstall)
    {
        m_allowOlder = allowOlder;
        m_allowReinstall = allowReinstall;
    }
    // The caller (the command line) holds the device's update lock for the whole command: the
    // manager takes none of its own.
    void setCallerHoldsLock(bool holds) { m_callerHoldsLock = holds; }
    // The refusal text for a lock that is held elsewhere or cannot be taken.
    static QString lockRefusal(const QString &deviceName, const zmd::DeviceLock &lock, zmd::DeviceLock::Result result);

signals:
    void deviceListChanged();
    void logMessageReceived(QString timestamp, QString level, QString message);
    void phaseStatusChanged(int phaseNumber, QString phaseStatus);
    void phaseTimeUpdated(int phaseNumber, int actualDuration, int expectedDuration);
    void updateCompleted(int totalSeconds);
    void updateErrorOccurred(QString errorMessage);
    void isRunningChanged();
    void currentPhaseChanged();
    void progressChanged();
    void statusMessageChanged();
    void isBarUpdateRunningChanged();
    void barCameraStatusChanged(QString status);
    void barCameraTimeUpdated(int duration);
    void barCameraPhaseStatusChanged(int phaseNumber, QString phaseStatus, int progressPercent);
    void barPhaseStatusChanged(int phaseNumber, QString phaseStatus);
    void barPhaseTimeUpdated(int phaseNumber, int actualDuration, int expectedDuration);
    void barAudioProgressChanged(int percentage);
    void barUpdateCompleted(int totalSeconds);
    void barUpdateErrorOccurred(QString errorMessage);
    void barUpdateStatusChanged(QString status);
    void isCameraUpdateRunningChanged();
    void cameraPhaseStatusChanged(int phaseNumber, QString phaseStatus, int progressPercent);
    void cameraUpdateCompleted(int totalSeconds);
    void cameraUpdateErrorOccurred(QString errorMessage);
    void cameraUpdateStatusChanged(QString status);
    // Overall progress of the camera updater (0..100), for the camera step of either update.
    void cameraProgressChanged(int percentage);
    void canStopChanged();
    void bootloaderListChanged();
    // A stop was asked for while the bar is in its bootloader: the update goes on; reason says why.
    void stopDeferred(QString reason);

private:
    enum class CameraOwner { None, Camera, Bar };

    QString selectedDeviceId() const;
    // The version rule and the file checks shared by every start; the refusal text, or "".
    QString refusalFor(const QString &firmwarePath, const zmd::fw::FirmwareFileFacts &facts, const QString &deviceId);
    // A bar start refused before anything was sent: said, and marked as a refusal.
    void refuseBar(const QString &text);
    bool m_lastStartRefused = false;
    // Takes the update lock of a device (by its serial, else the key given) into *lock; the
    // refusal text, or "" when taken (or held by the caller).
    QString lockFor(const QString &key, const QString &name, zmd::DeviceLock *lock);
    QString lockForDevice(const QString &deviceId, zmd::DeviceLock *lock);
    QStringList buildList(const QString &kind, QStringList *ids);
    void setRunning(bool running);
    void setStatusMessage(const QString &status);
    void setCurrentPhase(int phase);
    void setProgress(int progress);
    void setBarRunning(bool running);
    void setCameraRunning(bool running);
    void logLine(const QString &message);

    // Camera updater results, routed to the update that started it.
    void onCameraPhase(CameraFirmwareUpdater::Phase phase, const QString &status);
    void onCameraComplete(int seconds);
    void onCameraFailed(const QString &message);
    void onUpgradeState(const QString &id, zmd::fw::UpgradeState state);
    void cameraPhaseComplete(int number, bool forBar);

    // Bar update steps.
    void barFail(const QString &message);
    void endBarRun();
    void barCameraStepDone(const QString &status, bool pollNow);
    void barTimer(int ms, void (DiagnosticUpdaterManager::*fn)());
    void onCameraStepTimeout();
    void startPolling();
    void pollForBarDevice();
    void startBarAudioUpdate();
    void continueBarUpdate(const QString &firmwarePath, const QString &deviceId, bool isT1, const zmd::fw::FirmwareFileFacts &facts);
    void endAudioRun();
    void listBootloaders();

    QPointer<DeviceController> m_controller;
    QPointer<QObject> m_viewModel;
    CameraFirmwareUpdater *m_cameraUpdater = nullptr;
    AudioUpdateStep *m_audio = nullptr;
    usb::Backend *m_backend = nullptr;
    bool m_allowOlder = false;
    bool m_allowReinstall = false;
    bool m_callerHoldsLock = false;
    // One lock per kind of run: an audio update or recovery, a camera update, a bar update.
    zmd::DeviceLock m_audioLock;
    zmd::DeviceLock m_cameraLock;
    zmd::DeviceLock m_barLock;
    quint64 m_audioRun = 0; // bumped when an audio start or its end: a late file check sees it
    bool m_barChecking = false; // the bar update's file check is still under way
    QVariantList m_bootloaderList;
    QTimer m_bootloaderRefresh;

    bool m_isRunning = false;
    int m_currentPhase = 0;
    int m_progress = 0;
    QString m_statusMessage;
    bool m_isBarUpdateRunning = false;
    bool m_isCameraUpdateRunning = false;

    qint64 m_barStartTime = 0;
    bool m_cameraStepDone = false;
    int m_pollAttempts = 0;
    bool m_disconnectSeen = false;
    bool m_barLocked = false;
    QString m_barId;
    QString m_cameraComponentId;
    QString m_barSerial;
    QString m_barVidPid;
    QString m_firmwarePath;
    int m_cameraPhaseNumber = 0;
    int m_cameraPhaseCompleted = 0; // the last camera phase said "Complete"
    QString m_cameraPhaseStatus;
    int m_phaseChanges = 0;
    CameraOwner m_cameraOwner = CameraOwner::None;
    bool m_audioForBar = false;
    quint64 m_barRun = 0; // bumped when a bar update starts or ends: stale timers see it
    QMetaObject::Connection m_stateConnection;

    QStringList m_audioList, m_audioIds, m_cameraList, m_cameraIds, m_barList, m_barIds;
};

#pragma once
// The audio firmware updater as the update manager uses it: start, stop, and its results as
// plain ints and texts (phase numbers are the updater's enum values).

#include <QObject>
#include <QString>

class DiagnosticFirmwareUpdater;
namespace usb {
class Backend;
}

class AudioUpdateStep : public QObject {
    Q_OBJECT
public:
    // backend: where the bar and its bootloader are found; without one every start fails.
    explicit AudioUpdateStep(usb::Backend *backend, QObject *parent = nullptr);
    ~AudioUpdateStep() override;

    bool isRunning() const;
    // The bar is in (or on its way to) its bootloader: a stop now is deferred.
    bool isCommitted() const;
    // After a failure: the bar was left in its bootloader.
    bool isStranded() const;
    void start(const QString &firmwarePath, const QString &deviceId, const QString &vidPid);
    void startRecovery(const QString &firmwarePath, const QString &bootloaderSerial, const QString &portPath);
    void stop();

    // Phase values of the audio updater.
    enum Phase { Idle = 0, ExtractingFirmware, EnteringDFU, TransferringFirmware, ApplyingFirmware,
                 WaitingForReconnect, Complete, Failed };

signals:
    void logMessage(QString timestamp, QString level, QString message);
    void progressChanged(int percentage);
    void phaseChanged(int phase, QString status);
    void phaseCompleted(int phase, int durationSeconds);
    void updateComplete(int totalDurationSeconds);
    void updateFailed(QString errorMessage, int phase);
    void committedChanged(bool committed);
    void stopDeferred(QString reason);

private:
    DiagnosticFirmwareUpdater *m_updater = nullptr;
};

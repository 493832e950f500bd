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
    void start(const QString &firmwarePath, const QString &deviceId, const QString &vidPid);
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

private:
    DiagnosticFirmwareUpdater *m_updater = nullptr;
};

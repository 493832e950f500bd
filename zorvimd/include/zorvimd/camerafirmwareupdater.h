#pragma once
// Runs one camera firmware update for the update manager: a stand-alone camera, or the camera
// inside a bar. Takes a camera image (".bin") or a bundle (".pfa") from which it picks the
// camera image for the model, drives the camera's HID transfer through the device controller
// and turns the controller's firmware signals into phases, progress and log lines.
//
// Lives on its creator's thread (which must run an event loop); every timer and every
// controller signal it uses arrives there. The firmware file is read and a bundle unpacked on
// the global thread pool; the result comes back to that thread.

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class DeviceController;
namespace zmd::fw {
class PfaFile;
}

class CameraFirmwareUpdater : public QObject {
    Q_OBJECT
public:
    enum Phase { Idle = 0, Extracting = 1, Preparing = 2, Transferring = 3, Applying = 4, Complete = 5, Failed = 6 };
    Q_ENUM(Phase)

    // Bundle metadata key of the camera image for a device's PID ("T3" models use their own).
    static QString cameraImageKey(const QString &pid);
    static QString modelName(const QString &pid);
    // Overall progress for a camera progress value during the transfer (20..90).
    static int overallProgress(int cameraProgress);

    CameraFirmwareUpdater(DeviceController *controller, QObject *parent = nullptr);
    ~CameraFirmwareUpdater() override;

    bool isRunning() const { return m_running; }
    Phase phase() const { return m_phase; }

    void startUpdate(const QString &firmwarePath, const QString &deviceId);
    void stopUpdate();

signals:
    void logMessage(QString timestamp, QString level, QString message);
    void progressChanged(int percentage);
    void phaseChanged(CameraFirmwareUpdater::Phase phase, QString status);
    void updateComplete(int totalDurationSeconds);
    void updateFailed(QString errorMessage, CameraFirmwareUpdater::Phase phase);

private:
    void log(const QString &level, const QString &message);
    void setPhase(Phase phase, const QString &status);
    void fail(const QString &message);
    void complete();
    void finishRun();
    // Runs fn after ms on this object's thread unless the run has ended or changed meanwhile.
    void later(int ms, void (CameraFirmwareUpdater::*fn)());
    // What the pool found in the firmware file.
    struct Inspected {
        std::shared_ptr<zmd::fw::PfaFile> bundle; // set for a bundle
        bool valid = false;
        QString error;   // why a bundle is invalid
        QString foreign; // why an image is not a camera image
    };
    void extract();
    void onInspected(const Inspected &r);
    void prepare();
    void transfer();
    void send();

    QPointer<DeviceController> m_controller;
    bool m_barCamera = false; // the target is a bar's camera half: only it takes a bundle's image
    // The target's VID:PID, read at the start: the details are empty while an update runs, and
    // the bundle's image is chosen by the product id.
    QString m_vidPid;
    bool m_running = false;
    Phase m_phase = Idle;
    QString m_targetId;
    QString m_componentId;
    QString m_firmwarePath;
    QString m_sourcePath;
    QElapsedTimer m_totalTimer;
    QElapsedTimer m_transferTimer;
    int m_lastProgress = 0;
    std::shared_ptr<zmd::fw::PfaFile> m_bundle;
    QMutex m_mutex;
    QList<QMetaObject::Connection> m_transferConnections;
    quint64 m_run = 0; // bumped when a run starts or ends: stale continuations see the change
};

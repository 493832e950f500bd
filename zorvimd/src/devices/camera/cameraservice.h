#pragma once
// What the camera's background services share: the camera they serve (gone with it), their
// status, and the start check taken under the camera's lock.

#include "devices/ideviceservice.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

#include <optional>

class CameraDevice;

class CameraService : public IDeviceService {
public:
    ServiceStatus status() const override { return m_status; }
    QString lastError() const override { return m_lastError; }

protected:
    explicit CameraService(CameraDevice *camera);

    // Takes the camera's lock into lock and returns the camera, status Starting; nullptr, status
    // Error, when the camera is gone or going. what names the service in the warning.
    CameraDevice *lockCameraForStart(std::optional<QMutexLocker<QMutex>> &lock, const char *what);
    void setStarted();
    void setFailed(const QString &error);

    QPointer<CameraDevice> m_device;
    ServiceStatus m_status = ServiceStatus::Stopped;
    QString m_lastError;
};

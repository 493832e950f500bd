/*
 * Shared start and status bookkeeping for camera services: lockCameraForStart takes the camera's
 * device mutex into the caller's optional and moves status to Starting, or records Error when the
 * camera is gone or being destroyed; setStarted and setFailed settle Running or Error.
 */
#include "devices/camera/cameraservice.h"

#include "devices/camera/cameradevice.h"
#include "zorvimd/logging.h"

CameraService::CameraService(CameraDevice *camera) : m_device(camera) {}

CameraDevice *CameraService::lockCameraForStart(std::optional<QMutexLocker<QMutex>> &lock, const char *what)
{
    CameraDevice *camera = m_device.data();
    // The mutex stays held in the caller's optional even when the start is refused, until the
    // caller releases it.
    if (camera)
        lock.emplace(&camera->deviceMutex());
    // A null QPointer means the camera object is already gone.
    if (!camera || camera->isDestroying()) {
        setFailed(QStringLiteral("Device no longer valid or being destroyed"));
        qCWarning(lcDeviceManagement).noquote() << "Cannot start" << what << "service: device no longer valid";
        return nullptr;
    }
    m_status = ServiceStatus::Starting;
    qCDebug(lcDeviceManagement).noquote() << "Starting" << what << "service for device" << camera->id();
    return camera;
}

void CameraService::setStarted()
{
    m_status = ServiceStatus::Running;
    m_lastError.clear();
}

void CameraService::setFailed(const QString &error)
{
    m_lastError = error;
    m_status = ServiceStatus::Error;
}

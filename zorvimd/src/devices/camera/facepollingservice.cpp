/*
 * Runs one camera's face polling as a service. start holds the camera's start lock, gets the
 * camera's CameraFencing, asks it to start polling and marks the service started. stop asks the
 * same fencing object to stop, but only if polling was started and the device still exists.
 * isRunning needs both the Running status and the polling flag.
 */
#include "devices/camera/facepollingservice.h"

#include "devices/camera/cameradevice.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/logging.h"

#include <QMutexLocker>

#include <optional>

FacePollingService::FacePollingService(CameraDevice *camera) : CameraService(camera) {}

FacePollingService::~FacePollingService()
{
    // The destructor stops without waiting; stop ignores its wait argument anyway.
    stop(false);
}

bool FacePollingService::start()
{
    // A second start returns true without taking the lock or starting polling again.
    if (m_status == ServiceStatus::Running)
        return true;
    std::optional<QMutexLocker<QMutex>> lock;
    // lockCameraForStart fills the optional when it takes the lock, and the lock is then held
    // until start returns; a null camera means start fails.
    CameraDevice *camera = lockCameraForStart(lock, "face polling");
    if (!camera)
        return false;
    m_fencing = camera->getCameraFencing();
    // Without a fencing object the service is marked failed and the error is logged with the
    // camera id.
    if (!m_fencing) {
        setFailed(QStringLiteral("Failed to get CameraFencing from device"));
        qCWarning(lcDeviceManagement) << m_lastError << camera->id();
        return false;
    }
    m_fencing->startFacePolling();
    m_polling = true;
    setStarted();
    qCDebug(lcDeviceManagement) << "Face polling service started for device" << camera->id();
    return true;
}

void FacePollingService::stop(bool)
{
    // Repeated stops return at once, so the destructor's call after an explicit stop does nothing.
    if (m_status == ServiceStatus::Stopped)
        return;
    m_status = ServiceStatus::Stopping;
    qCDebug(lcDeviceManagement) << "Stopping face polling service";
    // The fencing object is the camera's child: gone with it.
    if (m_fencing && m_polling && m_device)
        m_fencing->stopFacePolling();
    m_polling = false;
    m_status = ServiceStatus::Stopped;
    qCDebug(lcDeviceManagement) << "Face polling service stopped";
}

bool FacePollingService::isRunning() const
{
    return m_status == ServiceStatus::Running && m_polling;
}

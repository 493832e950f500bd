/*
 * Ties one camera's ThumbnailReader thread to the service lifecycle. start holds the camera's
 * start lock, marks the service started and starts the reader's thread unless it already runs.
 * stop kills the reader, wakes it and, when asked to wait, joins it for up to 5 s. isRunning needs
 * both the Running status and a live reader thread.
 */
#include "devices/camera/thumbnailservice.h"

#include "devices/camera/cameradevice.h"
#include "devices/camera/thumbnailreader.h"
#include "zorvimd/logging.h"

#include <QMutexLocker>

#include <optional>

ThumbnailService::ThumbnailService(CameraDevice *camera) : CameraService(camera) {}

ThumbnailService::~ThumbnailService()
{
    // Unlike most stops, the destructor waits for the reader thread.
    stop(true);
}

bool ThumbnailService::start()
{
    if (m_status == ServiceStatus::Running)
        return true;
    std::optional<QMutexLocker<QMutex>> lock;
    CameraDevice *camera = lockCameraForStart(lock, "thumbnail");
    if (!camera)
        return false;
    ThumbnailReader *reader = camera->thumbnailReader();
    if (!reader) {
        setFailed(QStringLiteral("Failed to get ThumbnailReader from device"));
        return false;
    }
    // The service is marked started before the thread launches, and also when the reader was
    // already running.
    setStarted();
    if (reader->isRunning()) {
        qCDebug(lcDeviceManagement) << "Thumbnail service already running for device" << camera->id();
    } else {
        reader->start(); // a killed reader's thread ends at once
        qCDebug(lcDeviceManagement) << "Thumbnail service started for device" << camera->id();
    }
    return true;
}

void ThumbnailService::stop(bool wait)
{
    if (m_status == ServiceStatus::Stopped)
        return;
    m_status = ServiceStatus::Stopping;
    qCDebug(lcDeviceManagement) << "Stopping thumbnail service" << (wait ? "(waiting for completion)" : "");
    if (CameraDevice *camera = m_device.data()) {
        if (ThumbnailReader *reader = camera->thumbnailReader()) {
            // kill sets Exit before cancelRead wakes the thread again; the cancel cannot undo the
            // Exit.
            reader->kill();
            reader->cancelRead();
            // The join is bounded at 5000 ms. The status becomes Stopped even if the thread is
            // still running after the deadline.
            if (wait && reader->isRunning())
                reader->wait(QDeadlineTimer(5000));
        }
    }
    m_status = ServiceStatus::Stopped;
    qCDebug(lcDeviceManagement) << "Thumbnail service stopped";
}

bool ThumbnailService::isRunning() const
{
    CameraDevice *camera = m_device.data();
    ThumbnailReader *reader = camera ? camera->thumbnailReader() : nullptr;
    return m_status == ServiceStatus::Running && reader && reader->isRunning();
}

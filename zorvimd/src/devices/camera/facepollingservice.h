#pragma once
// Starts and stops one camera's face polling as a device service.

#include "devices/camera/cameraservice.h"

class CameraDevice;
class CameraFencing;

class FacePollingService : public CameraService {
public:
    explicit FacePollingService(CameraDevice *camera);
    ~FacePollingService() override;

    QString serviceId() const override { return QStringLiteral("facePolling"); }
    QString serviceName() const override { return QStringLiteral("Face Polling"); }
    // Takes the camera's lock; the polling itself starts on the camera's HID worker, so the
    // lock is never taken twice on one thread.
    bool start() override;
    void stop(bool wait) override;
    bool isRunning() const override;

private:
    CameraFencing *m_fencing = nullptr;
    bool m_polling = false;
};

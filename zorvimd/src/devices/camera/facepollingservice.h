#pragma once
// Starts and stops one camera's face polling as a device service.

#include "devices/ideviceservice.h"

#include <QPointer>

class CameraDevice;
class CameraFencing;

class FacePollingService : public IDeviceService {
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
    ServiceStatus status() const override { return m_status; }
    QString lastError() const override { return m_lastError; }

private:
    QPointer<CameraDevice> m_device;
    CameraFencing *m_fencing = nullptr;
    ServiceStatus m_status = ServiceStatus::Stopped;
    QString m_lastError;
    bool m_polling = false;
};

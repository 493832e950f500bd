#pragma once
// Keeps one camera's thumbnail reader thread running as a device service.

#include "devices/ideviceservice.h"

#include <QPointer>

class CameraDevice;

class ThumbnailService : public IDeviceService {
public:
    explicit ThumbnailService(CameraDevice *camera);
    ~ThumbnailService() override; // the waiting stop

    QString serviceId() const override { return QStringLiteral("thumbnail"); }
    QString serviceName() const override { return QStringLiteral("Thumbnail Reader"); }
    bool start() override;
    void stop(bool wait) override;
    bool isRunning() const override;
    ServiceStatus status() const override { return m_status; }
    QString lastError() const override { return m_lastError; }

private:
    QPointer<CameraDevice> m_device;
    ServiceStatus m_status = ServiceStatus::Stopped;
    QString m_lastError;
};

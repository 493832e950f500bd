#pragma once
// Keeps one camera's thumbnail reader thread running as a device service.

#include "devices/camera/cameraservice.h"

class CameraDevice;

class ThumbnailService : public CameraService {
public:
    explicit ThumbnailService(CameraDevice *camera);
    ~ThumbnailService() override; // the waiting stop

    QString serviceId() const override { return QStringLiteral("thumbnail"); }
    QString serviceName() const override { return QStringLiteral("Thumbnail Reader"); }
    bool start() override;
    void stop(bool wait) override;
    bool isRunning() const override;
};

#pragma once
// QML image provider "thumbnail": "image://thumbnail/<device id>/<preset>" is the preset's
// snapshot as the device controller holds it (null image when there is none).

#include <QQuickImageProvider>

class DeviceController;

class ThumbnailImageProvider : public QQuickImageProvider {
public:
    explicit ThumbnailImageProvider(DeviceController *controller);

    // Runs on the QML engine's image thread; the controller's getThumbnail is safe there.
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    DeviceController *m_controller;
};

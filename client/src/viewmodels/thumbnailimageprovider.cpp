#include "viewmodels/thumbnailimageprovider.h"

#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

ThumbnailImageProvider::ThumbnailImageProvider(DeviceController *controller)
    : QQuickImageProvider(QQuickImageProvider::Image), m_controller(controller)
{
}

QImage ThumbnailImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    Q_UNUSED(requestedSize); // shown as downloaded
    // The device id holds no "/": the last part is the preset.
    const QStringList parts = id.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() < 2 || !m_controller) {
        qCCritical(lcDvm) << "Invalid thumbnail id:" << id;
        return {};
    }
    bool ok = false;
    const int index = parts.at(1).toInt(&ok, 10);
    if (!ok) {
        qCCritical(lcDvm) << "Invalid thumbnail id:" << id;
        return {};
    }
    QImage image = m_controller->getThumbnail(parts.at(0), index);
    if (image.isNull()) {
        // No picture for this preset (yet): a blank pixel, which the view shows as the preset
        // icon; a null image would be reported as a failed load.
        image = QImage(1, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
    }
    if (size)
        *size = image.size();
    return image;
}

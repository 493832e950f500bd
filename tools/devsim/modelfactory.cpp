#include "modelfactory.h"

#include "cameramodel.h"

#if __has_include("bar/barmodel.h")
#include "bar/barmodel.h"
#define DEVSIM_HAVE_BAR 1
#endif

namespace devsim {

QJsonObject normalizedEntry(const QJsonObject &entry)
{
    QJsonObject s = entry;
    if (!s.contains(QLatin1String("model")))
        s.insert(QStringLiteral("model"), CameraModel::isCameraPid(s.value(QLatin1String("pid")).toString())
                                              ? QStringLiteral("camera")
                                              : QStringLiteral("bar"));
    return s;
}

DeviceModel *createDeviceModel(const QJsonObject &entry, QObject *parent, QString *error)
{
    const QJsonObject s = normalizedEntry(entry);
    const QString model = s.value(QLatin1String("model")).toString();
    if (s.value(QLatin1String("id")).toString().isEmpty()) {
        *error = QStringLiteral("device has no id");
        return nullptr;
    }
    if (model == QLatin1String("camera")) {
        if (s.value(QLatin1String("pid")).toString().size() != 4) {
            *error = QStringLiteral("camera needs a 4-digit pid");
            return nullptr;
        }
        return new CameraModel(s, parent);
    }
#ifdef DEVSIM_HAVE_BAR
    if (DeviceModel *bar = createBarModel(s, parent))
        return bar;
#endif
    *error = QStringLiteral("unknown model: %1").arg(model);
    return nullptr;
}

} // namespace devsim

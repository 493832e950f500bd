/*
 * Turns a scene entry into a device model. normalizedEntry fills in a missing "model" from the
 * entry's pid. createDeviceModel checks the id and builds a camera, a bootloader or, when the bar
 * header is in the build, a bar model. Failures return null with the reason in *error.
 */
#include "modelfactory.h"

#include "cameramodel.h"
#include "dfubootloader.h"

#if __has_include("bar/barmodel.h")
#include "bar/barmodel.h"
#define DEVSIM_HAVE_BAR 1
#endif

namespace devsim {

namespace {
// The model a PID is when the entry does not say.
QString modelForPid(const QString &pid)
{
    // The camera check runs first, so a pid that CameraModel claims wins over the list below.
    if (CameraModel::isCameraPid(pid))
        return QStringLiteral("camera");
    if (pid == QLatin1String("4061"))
        return QStringLiteral("dfu-bootloader");
    if (pid == QLatin1String("4060"))
        return QStringLiteral("sonra-t1");
    if (pid == QLatin1String("4062") || pid == QLatin1String("4063") || pid == QLatin1String("406d"))
        return QStringLiteral("sonra-t2-audio");
    if (pid == QLatin1String("4074") || pid == QLatin1String("4075") || pid == QLatin1String("4076")
        || pid == QLatin1String("4077"))
        return QStringLiteral("sonra-t3-audio");
    // Any other pid falls back to "bar", including an empty one when the entry has none.
    return QStringLiteral("bar");
}
} // namespace

QJsonObject normalizedEntry(const QJsonObject &entry)
{
    QJsonObject s = entry;
    // An explicit model is always kept. The pid is lowercased before the lookup, so "406D" maps
    // like "406d".
    if (!s.contains(QLatin1String("model")))
        s.insert(QStringLiteral("model"), modelForPid(s.value(QLatin1String("pid")).toString().toLower()));
    return s;
}

DeviceModel *createDeviceModel(const QJsonObject &entry, QObject *parent, QString *error)
{
    const QJsonObject s = normalizedEntry(entry);
    const QString model = s.value(QLatin1String("model")).toString();
    // The id is checked after normalization; a missing id and an empty one are both rejected.
    if (s.value(QLatin1String("id")).toString().isEmpty()) {
        *error = QStringLiteral("device has no id");
        return nullptr;
    }
    if (model == QLatin1String("camera")) {
        // Only the length of the pid is checked here, not its digits.
        if (s.value(QLatin1String("pid")).toString().size() != 4) {
            *error = QStringLiteral("camera needs a 4-digit pid");
            return nullptr;
        }
        return new CameraModel(s, parent);
    }
    if (model == QLatin1String("dfu-bootloader"))
        return new DfuBootloaderModel(s, parent);
#ifdef DEVSIM_HAVE_BAR
    // Every other model name, the sonra ones included, goes to createBarModel. A null result falls
    // through to the unknown-model error.
    if (DeviceModel *bar = createBarModel(s, parent))
        return bar;
#endif
    *error = QStringLiteral("unknown model: %1").arg(model);
    return nullptr;
}

} // namespace devsim

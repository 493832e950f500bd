/*
 * Loads a scene from a file path or a scene name, checks its "devices" and "timeline" arrays, and
 * then plays it against a BusServer. load or loadJson must succeed before start. start adds every
 * device at once and schedules each timeline step on a single-shot timer. It then counts the steps
 * down and emits finished after the last one has run.
 */
#include "scene.h"

#include "busserver.h"
#include "devsimlog.h"
#include "timefactor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>

// An existing file path is returned unchanged. Otherwise the name, and the name plus ".json", is
// tried in each folder in turn. The first match wins, and an empty string means nothing was found.
QString Scene::resolve(const QString &nameOrPath)
{
    if (QFileInfo(nameOrPath).isFile())
        return nameOrPath;
    QStringList names{nameOrPath};
    if (!nameOrPath.endsWith(QLatin1String(".json")))
        names.append(nameOrPath + QStringLiteral(".json"));
    QStringList folders;
    // The executable's folder is only known once an application object exists; without one, only
    // the built-in resource folder is searched.
    if (QCoreApplication::instance()) {
        const QString dir = QCoreApplication::applicationDirPath();
        // bin/ in the build tree, libexec/zvx/ when installed.
        folders << dir + QStringLiteral("/../share/zvx-devsim/scenes")
                << dir + QStringLiteral("/../../share/zvx-devsim/scenes");
    }
    // The resource folder comes last, so an installed scene with the same name takes precedence
    // over the built-in one.
    folders << QStringLiteral(":/devsim/scenes");
    for (const QString &folder : std::as_const(folders))
        for (const QString &n : std::as_const(names)) {
            const QString candidate = QDir::cleanPath(folder + QLatin1Char('/') + n);
            if (QFileInfo(candidate).isFile())
                return candidate;
        }
    return {};
}

bool Scene::load(const QString &nameOrPath, QString *error)
{
    const QString path = resolve(nameOrPath);
    if (path.isEmpty()) {
        *error = QStringLiteral("scene not found: %1").arg(nameOrPath);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (!loadJson(file.readAll(), error)) {
        *error = path + QStringLiteral(": ") + *error;
        return false;
    }
    // A "name" in the JSON wins; otherwise the file name without its last suffix is used, so
    // "demo.scene.json" gives "demo.scene".
    if (m_name.isEmpty())
        m_name = QFileInfo(path).completeBaseName();
    return true;
}

bool Scene::loadJson(const QByteArray &json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // fromJson yields a non-object both on a syntax error and for valid JSON that is not an
    // object; the two cases get different messages.
    if (!doc.isObject()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonValue devices = root.value(QLatin1String("devices"));
    const QJsonValue timeline = root.value(QLatin1String("timeline"));
    // A missing member is allowed: toArray on an undefined value gives an empty array, so such a
    // scene has no devices or no steps.
    if (!devices.isUndefined() && !devices.isArray()) {
        *error = QStringLiteral("\"devices\" is not an array");
        return false;
    }
    if (!timeline.isUndefined() && !timeline.isArray()) {
        *error = QStringLiteral("\"timeline\" is not an array");
        return false;
    }
    for (const QJsonValue &d : devices.toArray())
        if (d.toObject().value(QLatin1String("id")).toString().isEmpty()) {
            *error = QStringLiteral("a device has no \"id\"");
            return false;
        }
    for (const QJsonValue &t : timeline.toArray()) {
        const QJsonObject step = t.toObject();
        if (!step.value(QLatin1String("t")).isDouble() || step.value(QLatin1String("op")).toString().isEmpty()) {
            *error = QStringLiteral("a timeline step needs \"t\" and \"op\"");
            return false;
        }
    }
    // Members are assigned only after every check has passed, so a failed load leaves the
    // previously loaded scene intact.
    m_name = root.value(QLatin1String("name")).toString();
    m_devices = devices.toArray();
    m_timeline = timeline.toArray();
    return true;
}

void Scene::start(BusServer *server)
{
    for (const QJsonValue &v : std::as_const(m_devices)) {
        const QJsonObject entry = v.toObject();
        QString error;
        // "plugged" defaults to true when absent; a device the server rejects is logged and
        // skipped, and the remaining devices are still added.
        if (!server->addDevice(entry, entry.value(QLatin1String("plugged")).toBool(true), &error))
            qCWarning(lcDevsim).noquote() << "scene device" << entry.value(QLatin1String("id")).toString()
                                          << "skipped:" << error;
    }
    m_pending = int(m_timeline.size());
    if (m_pending == 0) {
        // The zero-delay timer queues the signal, so a receiver connected right after start still
        // sees finished for an empty timeline.
        QTimer::singleShot(0, this, &Scene::finished);
        return;
    }
    for (int i = 0; i < m_timeline.size(); ++i) {
        const QJsonObject step = m_timeline.at(i).toObject();
        const int at = devsim::scaledMs(step.value(QLatin1String("t")).toInt());
        // A negative scaled time runs the step as soon as possible. The timer is bound to this
        // object, so destroying the Scene cancels pending steps, but server must stay alive until
        // they have run.
        QTimer::singleShot(qMax(0, at), this, [this, server, step, i] {
            QJsonObject reply;
            QString error;
            const bool ok = server->control(step, &reply, &error);
            if (!ok)
                qCWarning(lcDevsim).noquote() << "scene step" << i << step.value(QLatin1String("op")).toString()
                                              << "failed:" << error;
            emit stepDone(i, ok);
            // finished counts every step, whether it failed or succeeded.
            if (--m_pending == 0)
                emit finished();
        });
    }
}

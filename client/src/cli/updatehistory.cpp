/*
 * Keeps the update record as a JSON array that is loaded from the file and rewritten whole on each
 * change, with nothing cached between calls. begin() appends a running entry keyed by its start
 * time and pid. finish() looks that key up from the newest entry back and records the outcome.
 * unresolvedInterrupted() first turns running entries of dead processes into interrupted ones. It
 * then replays the array oldest first to find the interruptions that no later success of the same
 * device has cleared.
 */
#include "cli/updatehistory.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <csignal>
#include <cerrno>

namespace {
const QString kResult = QStringLiteral("result");
const QString kRunning = QStringLiteral("running");
const QString kInterrupted = QStringLiteral("interrupted");
const QString kSuccess = QStringLiteral("success");
const QString kStranded = QStringLiteral("stranded");

bool processAlive(qint64 pid)
{
    // A missing pid reads as 0 and counts as dead.
    if (pid <= 0)
        return false;
    if (pid == QCoreApplication::applicationPid())
        return true;
    // Signal 0 sends nothing and only checks the pid. EPERM means the process exists under another
    // user, so it counts as alive.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QString keyOf(const QJsonObject &e)
{
    // For example, start "S" with pid 4242 gives "S/4242". The millisecond start time keeps two
    // entries of one process apart.
    return e.value(QStringLiteral("start")).toString() + QLatin1Char('/')
           + QString::number(e.value(QStringLiteral("pid")).toInteger());
}
} // namespace

UpdateHistory::UpdateHistory(const QString &path) : m_path(path.isEmpty() ? defaultPath() : path) {}

QString UpdateHistory::defaultPath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as is an empty one.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/zvx/history.json");
}

QJsonArray UpdateHistory::load() const
{
    // A damaged or oversized file is not fatal: the record starts again. A link is not followed.
    constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
    const std::optional<QByteArray> data = zmd::userfiles::readFile(m_path, kMaxFileBytes);
    if (!data)
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    return doc.isArray() ? doc.array() : QJsonArray();
}

bool UpdateHistory::save(const QJsonArray &entries) const
{
    QJsonArray kept = entries;
    // The oldest entries go first: 201 entries lose the first one.
    while (kept.size() > kMaxEntries)
        kept.removeFirst();
    QString error;
    if (zmd::userfiles::writeFile(m_path, QJsonDocument(kept).toJson(QJsonDocument::Indented), 0600, &error))
        return true;
    qCWarning(lcApp).noquote() << "Update history not written:" << error;
    return false;
}

QJsonArray UpdateHistory::entries() const
{
    return load();
}

QString UpdateHistory::begin(const QJsonObject &entry)
{
    QJsonObject e = entry;
    e.insert(QStringLiteral("start"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // Empty until finish() fills it; a process that dies leaves it empty.
    e.insert(QStringLiteral("end"), QString());
    e.insert(kResult, kRunning);
    e.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    QJsonArray all = load();
    all.append(e);
    save(all);
    return keyOf(e);
}

bool UpdateHistory::finish(const QString &key, const QString &result, const QString &toVersion, const QString &error,
                           const QJsonObject &extra)
{
    QJsonArray all = load();
    // The search runs from the newest entry, where the entry just begun normally is.
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        QJsonObject e = all.at(i).toObject();
        if (keyOf(e) != key)
            continue;
        e.insert(QStringLiteral("end"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
        e.insert(kResult, result);
        if (!toVersion.isEmpty())
            e.insert(QStringLiteral("to"), toVersion);
        if (!error.isEmpty())
            e.insert(QStringLiteral("error"), error);
        // extra is applied last, so its fields override the standard ones with the same name.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            e.insert(it.key(), it.value());
        all.replace(i, e);
        return save(all);
    }
    // The key is gone, for example dropped by the entry cap or by a reset of the file, and nothing
    // is written.
    return false;
}

QList<QJsonObject> UpdateHistory::unresolvedInterrupted()
{
    QJsonArray all = load();
    bool changed = false;
    for (qsizetype i = 0; i < all.size(); ++i) {
        QJsonObject e = all.at(i).toObject();
        // Only running entries whose pid is dead change; all the changes are saved once.
        if (e.value(kResult).toString() == kRunning && !processAlive(e.value(QStringLiteral("pid")).toInteger())) {
            e.insert(kResult, kInterrupted);
            all.replace(i, e);
            changed = true;
        }
    }
    if (changed)
        save(all);
    QList<QJsonObject> open;
    for (const QJsonValue &v : std::as_const(all)) {
        const QJsonObject e = v.toObject();
        const QString serial = e.value(QStringLiteral("serial")).toString();
        const QString id = e.value(QStringLiteral("id")).toString();
        const QString result = e.value(kResult).toString();
        // A later success of the same device settles an earlier interruption.
        auto same = [&](const QJsonObject &o) {
            // Entries with a serial compare by serial; entries without one compare by id.
            return serial.isEmpty() ? o.value(QStringLiteral("id")).toString() == id
                                    : o.value(QStringLiteral("serial")).toString() == serial;
        };
        if (result == kSuccess) {
            // Interrupted A followed by success A leaves nothing open for A.
            open.erase(std::remove_if(open.begin(), open.end(), same), open.end());
        } else if (result == kInterrupted || result == kStranded) {
            // A newer interruption of the same device replaces the older one, so each device has
            // at most one open entry.
            open.erase(std::remove_if(open.begin(), open.end(), same), open.end());
            open.append(e);
        }
    }
    return open;
}

QJsonObject UpdateHistory::interruptedFor(const QList<QJsonObject> &unresolved, const QString &serial)
{
    // An empty serial matches nothing, so entries known only by id are never returned here.
    if (serial.isEmpty())
        return {};
    for (const QJsonObject &e : unresolved)
        if (e.value(QStringLiteral("serial")).toString() == serial)
            return e;
    return {};
}

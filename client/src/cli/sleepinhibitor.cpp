/*
 * Holds a logind sleep inhibitor while an update runs. acquire() sends Inhibit asynchronously with
 * a 5 s timeout and reports the outcome through acquired(). The returned file descriptor is the
 * lock itself, kept in m_fd until release() or the destructor clears it. m_wanted lets a release()
 * that comes before logind answers take effect.
 */
#include "cli/sleepinhibitor.h"

#include "zorvimd/logging.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
} // namespace

SleepInhibitor::SleepInhibitor(QObject *parent) : QObject(parent) {}

SleepInhibitor::~SleepInhibitor()
{
    release();
}

void SleepInhibitor::acquire(const QString &why)
{
    m_wanted = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCDebug(lcApp) << "No system bus: suspend is not inhibited during the update";
        emit acquired(false, QStringLiteral("no system bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    // The Inhibit arguments are what, who, why and mode. The "block" mode keeps suspend off until
    // the descriptor is closed, instead of only delaying it.
    call << QStringLiteral("sleep") << QStringLiteral("Zorvi Camera Controller") << why << QStringLiteral("block");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        // deleteLater, because the watcher is still emitting finished when this runs.
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            qCDebug(lcApp) << "Suspend is not inhibited during the update:" << reply.error().message();
            emit acquired(false, reply.error().message());
            return;
        }
        // Released before the answer came: the lock goes at once.
        if (!m_wanted)
            return;
        // Storing the descriptor is what keeps the lock; if the reply is dropped instead, the last
        // copy closes with it.
        m_fd = reply.value();
        qCDebug(lcApp) << "Suspend inhibited while the update runs";
        emit acquired(true, QString());
    });
}

void SleepInhibitor::release()
{
    m_wanted = false;
    if (m_fd.isValid()) {
        qCDebug(lcApp) << "Suspend inhibitor released";
        // A release() before acquire() or after a failure only clears m_wanted.
        m_fd = QDBusUnixFileDescriptor(); // closes our copy: logind drops the lock
    }
}

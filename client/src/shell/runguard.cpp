#include "shell/runguard.h"

#include "zorvimd/logging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>

#include <unistd.h>

namespace {
constexpr int kSocketTimeoutMs = 30000;

// Per-user folder for the socket and the lock: the runtime folder, or a folder of the
// user's own when the session has none, never a name shared by every user of /tmp.
QString runtimeDir()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        dir = QDir::tempPath() + QStringLiteral("/zvx-runtime-%1").arg(::geteuid());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return dir;
}

QString hexDigest(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}
} // namespace

class RunGuard::Impl : public QObject {
public:
    explicit Impl(RunGuard *guard)
        : owner(guard),
          key(hexDigest(QCoreApplication::applicationName().toUtf8() + QCoreApplication::organizationDomain().toUtf8(),
                        QCryptographicHash::Sha256)),
          sharedmemKey(hexDigest(key.toUtf8() + QByteArrayLiteral("_sharedmemKey"), QCryptographicHash::Sha1)),
          serverPath(runtimeDir() + QLatin1Char('/') + key),
          lock(runtimeDir() + QLatin1Char('/') + sharedmemKey + QStringLiteral(".lock"))
    {
        // The claim lives as long as its holder: a lock whose process is gone is stale at once,
        // and a live holder's lock never ages out.
        lock.setStaleLockTime(0);
    }

    ~Impl() override
    {
        if (client)
            client->abort();
        // The accepted sockets go with the server, while their read buffers still exist.
        delete server;
        if (lock.isLocked())
            lock.unlock();
    }

    bool isAnotherRunning()
    {
        if (lock.isLocked())
            return false;
        if (lock.tryLock(0)) {
            lock.unlock();
            return false;
        }
        return lock.error() == QLockFile::LockFailedError;
    }

    // Connects the client socket to the running instance; true when connected.
    bool connectClient()
    {
        if (!client)
            client = new QLocalSocket(this);
        if (client->state() == QLocalSocket::UnconnectedState || client->state() == QLocalSocket::ClosingState)
            client->connectToServer(serverPath, QIODevice::ReadWrite);
        if (client->state() == QLocalSocket::ConnectingState)
            client->waitForConnected(kSocketTimeoutMs);
        return client->state() == QLocalSocket::ConnectedState;
    }

    bool tryToRun()
    {
        if (lock.isLocked())
            return true;
        if (!lock.tryLock(0)) {
            if (lock.error() == QLockFile::LockFailedError) {
                // Connecting is itself the request to show the window.
                connectClient();
            } else {
                qCWarning(lcApp) << "Couldn't create the instance lock" << lock.fileName() << "error" << lock.error();
            }
            return false;
        }

        // Holding the lock makes any socket left by a crashed instance ours to remove.
        QLocalServer::removeServer(serverPath);
        server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (server->listen(serverPath))
            qCDebug(lcApp) << "Listening for other instances on" << serverPath;
        else
            qCWarning(lcApp) << "Couldn't listen on" << serverPath << ":" << server->errorString();
        connect(server, &QLocalServer::newConnection, this, &Impl::handleIncomingConnection);
        return true;
    }

    void handleIncomingConnection()
    {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            incoming = socket;
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Collected per connection, so a message split over several reads still counts.
                QByteArray &buffer = received[socket];
                buffer += socket->readAll();
                if (buffer == terminateMessage) {
                    qCInfo(lcApp) << "Received terminate signal.";
                    QCoreApplication::quit();
                }
            });
            connect(socket, &QObject::destroyed, this, [this, socket] { received.remove(socket); });
            qCDebug(lcApp) << "Another instance asked to show the window.";
            emit owner->restoreRequested();
        }
    }

    bool terminateOthers()
    {
        if (!isAnotherRunning())
            return false;
        if (!connectClient())
            return false;
        const bool written = client->write(terminateMessage) == terminateMessage.size();
        client->waitForBytesWritten(kSocketTimeoutMs);
        return written;
    }

    RunGuard *owner = nullptr;
    const QString key;
    const QString sharedmemKey;
    const QString serverPath;
    QLockFile lock;
    QLocalSocket *client = nullptr;
    QLocalServer *server = nullptr;
    QPointer<QLocalSocket> incoming;
    QHash<QLocalSocket *, QByteArray> received;
    const QByteArray terminateMessage = QByteArrayLiteral("\xFC\xEE\xCD\xBE");
};

RunGuard::RunGuard(QObject *parent) : QObject(parent), d(std::make_unique<Impl>(this))
{
}

RunGuard::~RunGuard() = default;

bool RunGuard::tryToRun()
{
    return d->tryToRun();
}

bool RunGuard::terminateOthers()
{
    return d->terminateOthers();
}

QString RunGuard::serverName() const
{
    return d->serverPath;
}

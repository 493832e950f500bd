#include "shell/runguard.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kSocketTimeoutMs = 30000;

// Creates path with mode 0700 (the parents with the default mode) and checks what is there.
bool makePrivateFolder(const QString &path, QString *why)
{
    const QByteArray name = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (::mkdir(name.constData(), 0700) == 0) {
        // A restrictive umask may have taken bits the owner needs. The folder is new, in a
        // folder of ours: the descriptor (never a link) is the one just made.
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    return zmd::userfiles::isPrivateFolder(path, why);
}

// The folder for the socket and the lock: the session's runtime folder when it is one of ours
// (sudo may keep the invoking user's), else /run/zvx for root or a folder in the user's cache.
// Empty when none is safe.
QString runtimeDir()
{
    QString why;
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(session) && zmd::userfiles::isPrivateFolder(session, &why))
        return session;
    if (!session.isEmpty())
        qCWarning(lcApp).noquote() << "Not using XDG_RUNTIME_DIR" << session << "-" << why;

    QString dir;
    if (::geteuid() == 0) {
        dir = QStringLiteral("/run/zvx");
    } else {
        QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
        if (!QDir::isAbsolutePath(cache))
            cache = QDir::homePath() + QStringLiteral("/.cache");
        dir = cache + QStringLiteral("/zvx-runtime");
    }
    if (makePrivateFolder(dir, &why))
        return dir;
    qCWarning(lcApp).noquote() << "No private runtime folder (" + dir + ": " + why
                                      + ") - running without the single-instance check";
    return {};
}

QString hexDigest(const QByteArray &data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

// The instance claim: an advisory lock on a file in the private folder. The kernel drops it
// with its holder, so a crashed instance, another host's or any text in the file never holds
// it; the file is opened without following a link and must be the euid's own regular file.
class InstanceLock {
public:
    enum class State { Free, Held, Taken, Failed };

    explicit InstanceLock(QString path) : m_path(std::move(path)) {}
    ~InstanceLock() { release(); }

    bool isHeld() const { return m_fd >= 0; }
    QString fileName() const { return m_path; }
    QString error() const { return m_error; }

    // Takes the lock; Taken when another process holds it.
    State acquire()
    {
        if (m_fd >= 0)
            return State::Held;
        const int fd = ::open(QFile::encodeName(m_path).constData(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return State::Failed;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            m_error = QStringLiteral("not a file of this user");
            ::close(fd);
            return State::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return State::Taken;
            m_error = QString::fromLocal8Bit(std::strerror(err));
            return State::Failed;
        }
        // For whoever looks: the holder's process id. Nothing reads it back.
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
        if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.constData(), size_t(pid.size())) != pid.size())
            qCDebug(lcApp) << "Couldn't note the process id in" << m_path;
        m_fd = fd;
        return State::Held;
    }

    void release()
    {
        if (m_fd < 0)
            return;
        ::close(m_fd); // drops the lock; the file stays, so no one takes a name that is in use
        m_fd = -1;
    }

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
};
} // namespace

class RunGuard::Impl : public QObject {
public:
    explicit Impl(RunGuard *guard)
        : owner(guard),
          key(hexDigest(QCoreApplication::applicationName().toUtf8() + QCoreApplication::organizationDomain().toUtf8(),
                        QCryptographicHash::Sha256)),
          sharedmemKey(hexDigest(key.toUtf8() + QByteArrayLiteral("_sharedmemKey"), QCryptographicHash::Sha1)),
          folder(runtimeDir()),
          serverPath(folder.isEmpty() ? QString() : folder + QLatin1Char('/') + key),
          lock(folder.isEmpty() ? QString() : folder + QLatin1Char('/') + sharedmemKey + QStringLiteral(".lock"))
    {
    }

    ~Impl() override
    {
        if (client)
            client->abort();
        // The accepted sockets go with the server, while their read buffers still exist.
        delete server;
        lock.release();
    }

    bool isAnotherRunning()
    {
        if (folder.isEmpty() || lock.isHeld())
            return false;
        switch (lock.acquire()) {
        case InstanceLock::State::Held:
            lock.release();
            return false;
        case InstanceLock::State::Taken:
            return true;
        default:
            qCWarning(lcApp) << "Couldn't check the instance lock" << lock.fileName() << "-" << lock.error();
            return false;
        }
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
        // Without a safe folder this start runs on its own rather than trust an unsafe one.
        if (folder.isEmpty())
            return true;
        switch (lock.acquire()) {
        case InstanceLock::State::Held:
            break;
        case InstanceLock::State::Taken:
            // Connecting is itself the request to show the window.
            connectClient();
            return false;
        default:
            qCWarning(lcApp) << "Couldn't create the instance lock" << lock.fileName() << "-" << lock.error();
            return false;
        }
        if (server)
            return true;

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
    const QString folder;
    const QString serverPath;
    InstanceLock lock;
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

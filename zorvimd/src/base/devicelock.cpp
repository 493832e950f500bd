/*
 * Takes an exclusive flock on a per-key file so that only one process updates a device at a time.
 * acquire() finds the folder, builds the file name from the key, opens the file without following
 * links, polls a non-blocking flock until the deadline, then records its pid when the file is
 * writable. release(), the destructor and move assignment close the descriptor, which drops the
 * lock.
 */
#include "zorvimd/devicelock.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zmd {

namespace {

// Pause between non-blocking flock attempts while waiting.
constexpr int kPollMs = 50;
constexpr int kMaxStem = 64;

bool usableFolder(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.constData(), W_OK | X_OK) == 0;
}

// Opens the lock file without following a link. O_CREAT is used only with O_EXCL: a sticky
// folder with protected_regular refuses O_CREAT on another user's file even when it could
// be opened, so an existing file is opened plainly.
int openLockFile(const QByteArray &path, bool *writable, QString *error)
{
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // Up to three rounds: the file can appear between a missing-file open and the exclusive create
    // (EEXIST), or vanish before the plain open, so each such race leads to another round.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.constData(), O_RDWR | flags);
        if (fd >= 0) {
            *writable = true;
            return fd;
        }
        if (errno == EACCES || errno == EPERM) {
            // Another user's file that is not writable for us: locking needs only a read fd.
            fd = ::open(path.constData(), O_RDONLY | flags);
            if (fd >= 0) {
                *writable = false;
                return fd;
            }
        }
        if (errno != ENOENT)
            break;
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
        if (fd >= 0) {
            // Every user must be able to record its pid here, whatever our umask.
            ::fchmod(fd, 0666);
            *writable = true;
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    *error = QStringLiteral("Cannot open the lock file %1: %2")
                 .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
    return -1;
}

qint64 readPid(int fd)
{
    // At most 31 bytes, zero-filled: "1234\n" gives 1234; empty, non-numeric or non-positive
    // content gives 0.
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, int(n)).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

DeviceLock::~DeviceLock()
{
    release();
}

// The source is left with fd -1 and not held, so its destructor closes nothing.
DeviceLock::DeviceLock(DeviceLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_held(std::exchange(other.m_held, false)),
      m_writable(other.m_writable),
      m_holderPid(other.m_holderPid),
      m_error(std::move(other.m_error)),
      m_path(std::move(other.m_path))
{
}

DeviceLock &DeviceLock::operator=(DeviceLock &&other) noexcept
{
    if (this != &other) {
        // Drops this object's own lock first; otherwise its descriptor would stay open and keep
        // the flock.
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_held = std::exchange(other.m_held, false);
        m_writable = other.m_writable;
        m_holderPid = other.m_holderPid;
        m_error = std::move(other.m_error);
        m_path = std::move(other.m_path);
    }
    return *this;
}

QString DeviceLock::lockFolder()
{
    const QByteArray override = qgetenv("ZVX_LOCK_DIR");
    if (!override.isEmpty())
        return QString::fromLocal8Bit(override);
    if (usableFolder("/run/lock"))
        return QStringLiteral("/run/lock");
    const QString fallback = QDir::tempPath() + QStringLiteral("/zvx-lock");
    const QByteArray native = QFile::encodeName(fallback);
    if (::mkdir(native.constData(), 01777) == 0)
        ::chmod(native.constData(), 01777); // past the umask: every user creates files here
    return fallback;
}

QString DeviceLock::fileNameFor(const QString &key)
{
    QString stem;
    stem.reserve(key.size());
    // Example: "ABC-12" is kept as "zvx-device-ABC-12.lock"; "a.b" becomes "a_b-" plus 12 hex
    // digits of the key's SHA-256, so it never shares a file with the key "a_b".
    for (const QChar c : key) {
        const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
            || c == u'-' || c == u'_';
        stem += safe ? c : QChar(u'_');
    }
    if (stem != key || stem.size() > kMaxStem || stem.isEmpty()) {
        const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
        stem = stem.left(kMaxStem) + QLatin1Char('-') + QString::fromLatin1(digest);
    }
    return QStringLiteral("zvx-device-%1.lock").arg(stem);
}

DeviceLock::Result DeviceLock::acquire(const QString &key, int waitMs)
{
    // Drops any lock held before, so one object can be reused for another key.
    release();
    m_error.clear();
    m_holderPid = 0;
    const QString folder = lockFolder();
    m_path = folder + QLatin1Char('/') + fileNameFor(key);
    const QByteArray native = QFile::encodeName(m_path);

    m_fd = openLockFile(native, &m_writable, &m_error);
    if (m_fd < 0)
        return Result::Error;
    struct stat st {};
    // O_NOFOLLOW keeps out a link, but a FIFO or device node at that name would still open; only a
    // regular file is accepted.
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_error = QStringLiteral("The lock file %1 is not a regular file").arg(m_path);
        release();
        return Result::Error;
    }

    // A negative wait counts as 0: the deadline is already expired, so there is exactly one
    // attempt.
    const QDeadlineTimer deadline(qMax(0, waitMs));
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            break;
        // EINTR is retried like a held lock; any other error ends with Error.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_error = QStringLiteral("Cannot lock %1: %2").arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            release();
            return Result::Error;
        }
        if (deadline.hasExpired()) {
            // The fd is closed on Busy, so isHeld() stays false and nothing is released later.
            m_holderPid = readPid(m_fd);
            m_error = m_holderPid > 0
                ? QStringLiteral("The device is busy: another update holds it (process %1)").arg(m_holderPid)
                : QStringLiteral("The device is busy: another update holds it");
            ::close(m_fd);
            m_fd = -1;
            return Result::Busy;
        }
        // Sleeps 50 ms, or what remains if less (at least 1): with waitMs 120, attempts come near
        // 0, 50, 100 and 120 ms before Busy.
        QThread::msleep(quint64(qMin<qint64>(kPollMs, qMax<qint64>(1, deadline.remainingTime()))));
    }
    m_held = true;
    if (m_writable) {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        // Truncated first: writing "42\n" over "98765\n" alone would leave "42\n65\n", which no
        // longer parses as a pid.
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
            m_writable = false; // the lock holds; only the pid is not shown to others
    }
    return Result::Acquired;
}

void DeviceLock::release()
{
    if (m_fd < 0)
        return;
    // Empties the pid while the flock is still held, before the close drops it.
    if (m_held && m_writable && ::ftruncate(m_fd, 0) != 0) {
        // a stale pid is harmless: it is read only while the lock is held
    }
    ::close(m_fd); // drops the flock
    m_fd = -1;
    m_held = false;
}

} // namespace zmd

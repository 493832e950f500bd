/*
 * Reads and writes files in user folders while refusing anything another account could have placed
 * there. writeFile creates missing folders and opens the target folder by descriptor after
 * checking its owner and permissions. It then checks whatever already sits at the file name,
 * writes a randomly named temporary file beside it and renames that over the target, so readers
 * see only the old or the new content. readFile and readGivenFile read regular files without
 * blocking and with a size cap. keepRootInOwnHome, isPrivateFolder and rootOnlyRefusal check the
 * home folder, private folders and chains of root-owned folders.
 */
#include "zorvimd/userfiles.h"

#include "zorvimd/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zmd::userfiles {

namespace {
QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Owner of what path names, following links; -1 when it cannot be looked at.
long long ownerOf(const QByteArray &path)
{
    struct stat st {};
    // Uid 0 is root, so callers test > 0 for "another user"; a failed stat gives -1, which such
    // tests treat like root.
    return ::stat(path.constData(), &st) == 0 ? (long long)st.st_uid : -1;
}

// Makes the missing folders of dir with mode (0700 unless others must read the file).
void makeFolders(const QString &dir, mode_t mode)
{
    // Walks the absolute path one component at a time: for /a/b/c it looks at /a, then /a/b, then
    // /a/b/c.
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    QString sofar;
    for (const QString &part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        sofar += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(sofar);
        struct stat st {};
        // Only a missing component is created; anything that exists (link, file or folder), or
        // that lstat fails on for another reason, is left for openFolder to judge.
        if (::lstat(name.constData(), &st) == 0 || errno != ENOENT)
            continue;
        // Stops at the first failed mkdir, since nothing deeper can be made beneath it.
        if (::mkdir(name.constData(), mode) != 0)
            return;
        ::chmod(name.constData(), mode); // whatever the umask took

    }
}

// Opens dir for the writes into it, or returns -1 with why: a link naming the folder must be
// the euid's (no one else's link chooses where we write) and the folder must be the euid's and
// not writable by others.
int openFolder(const QString &dir, QString *why)
{
    const QByteArray name = QFile::encodeName(dir);
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        *why = dir + QStringLiteral(": ") + errnoText(errno);
        return -1;
    }
    // A link owned by the euid is followed: open resolves it, and the fstat below checks the
    // folder actually reached.
    if (S_ISLNK(st.st_mode) && st.st_uid != me) {
        *why = dir + QStringLiteral(" is a link of user %1").arg(st.st_uid);
        return -1;
    }
    // O_DIRECTORY makes open fail unless the result is a folder. Later openat, fstatat and
    // renameat calls all work relative to this descriptor, so renaming components of the path
    // afterwards cannot redirect them.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = dir + QStringLiteral(": ") + errnoText(errno);
        return -1;
    }
    // Checked on the open descriptor, so the owner and mode tested are those of the folder that
    // will be written into.
    if (::fstat(fd, &st) != 0 || st.st_uid != me) {
        *why = dir + QStringLiteral(" belongs to user %1").arg(st.st_uid);
    } else if ((st.st_mode & S_IWOTH) != 0) {
        *why = dir + QStringLiteral(" is writable by others");
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

// Checks what is at name in the folder: nothing, or a regular file of the euid's. Its mode
// (kept by the replacement) goes to mode.
bool checkTarget(int dirFd, const QByteArray &name, const QString &path, mode_t *mode, QString *why)
{
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link at the name show up as a link instead of as its target.
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An empty slot is accepted and mode keeps the caller's value; the write will create the
        // file.
        if (errno == ENOENT)
            return true;
        *why = path + QStringLiteral(": ") + errnoText(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode))
        *why = path + QStringLiteral(" is a symbolic link");
    else if (!S_ISREG(st.st_mode))
        *why = path + QStringLiteral(" is not a regular file");
    else if (st.st_uid != ::geteuid())
        *why = path + QStringLiteral(" belongs to user %1").arg(st.st_uid);
    else {
        *mode = st.st_mode & 07777;
        return true;
    }
    return false;
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // An interrupted write is retried; a write that returns 0 counts as failure, so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Short writes are continued from where they stopped.
        done += n;
    }
    return true;
}
} // namespace

void keepRootInOwnHome()
{
    // Only root is adjusted; any other user keeps HOME and the XDG variables as given.
    if (::geteuid() != 0)
        return;
    const QByteArray home = qgetenv("HOME");
    // An unset HOME counts as 0, so only a home folder owned by some other (non-root) user
    // triggers the switch.
    const long long homeOwner = home.isEmpty() ? 0 : ownerOf(home);
    if (homeOwner > 0) {
        const passwd *pw = ::getpwuid(0);
        const QByteArray own = pw && pw->pw_dir ? QByteArray(pw->pw_dir) : QByteArray();
        // Root's home from the password database is used only when it exists and root owns it.
        if (!own.isEmpty() && ownerOf(own) == 0) {
            qCWarning(lcApp).noquote() << "Running as root with the home folder of user" << homeOwner << "("
                                       << QFile::decodeName(home) << "): using" << QFile::decodeName(own);
            qputenv("HOME", own);
        } else {
            qCWarning(lcApp).noquote() << "Running as root with the home folder of user" << homeOwner
                                       << "and no home folder of root's: files in the home folder are not written";
        }
    }
    // Each XDG base folder owned by another user is unset, so lookups fall back to defaults under
    // the (possibly replaced) HOME.
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        const QByteArray dir = qgetenv(var);
        const long long owner = dir.isEmpty() ? 0 : ownerOf(dir);
        if (owner > 0) {
            qCWarning(lcApp).noquote() << "Running as root: ignoring" << var << "of user" << owner;
            qunsetenv(var);
        }
    }
}

bool isPrivateFolder(const QString &path, QString *why)
{
    struct stat st {};
    QString reason;
    // lstat is used so that a link to a private folder is refused rather than followed. The mode
    // must be exactly 0700: 0750 fails, and so does 0500.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        reason = errnoText(errno);
    else if (!S_ISDIR(st.st_mode))
        reason = S_ISLNK(st.st_mode) ? QStringLiteral("it is a symbolic link") : QStringLiteral("it is not a folder");
    else if (st.st_uid != ::geteuid())
        reason = QStringLiteral("it belongs to user %1").arg(st.st_uid);
    else if ((st.st_mode & 07777) != 0700)
        reason = QStringLiteral("its mode is %1, not 0700").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return true;
    // why is optional; with null only the result is given.
    if (why)
        *why = reason;
    return false;
}

// Runs the same folder and target checks as writeFile without writing anything. An empty result
// means a write would be attempted; otherwise the text says why it would be refused.
QString refusalFor(const QString &path)
{
    const QFileInfo info(path);
    QString why;
    const int dirFd = openFolder(info.absolutePath(), &why);
    if (dirFd < 0)
        return why;
    mode_t mode = 0;
    // The return value is not needed: why stays empty when the target passes.
    checkTarget(dirFd, QFile::encodeName(info.fileName()), path, &mode, &why);
    ::close(dirFd);
    return why;
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode, QString *error)
{
    QString why;
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QFileInfo info(path);
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty())
        return fail(path + QStringLiteral(": no file name"));
    // Missing folders become 0755 only when the file grants group or other read (044): mode 0644
    // gives 0755, mode 0600 gives 0700.
    makeFolders(info.absolutePath(), (mode & 044) ? 0755 : 0700);
    const int dirFd = openFolder(info.absolutePath(), &why);
    if (dirFd < 0)
        return fail(why);
    // For an existing file, checkTarget replaces mode with that file's permission bits (e.g.
    // 0100644 gives 0644). A replaced file therefore keeps its mode, and the argument applies only
    // to new files.
    if (!checkTarget(dirFd, name, path, &mode, &why)) {
        ::close(dirFd);
        return fail(why);
    }

    // A new name in the same folder, so that the rename replaces path in one step.
    QByteArray temp;
    int fd = -1;
    // Up to 16 random names are tried. O_EXCL and O_NOFOLLOW fail on any existing entry, link
    // included, and only EEXIST leads to another try.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // E.g. for config.json the name is ".config.json." followed by a base-36 random number,
        // hidden and unique in the folder.
        temp = '.' + name + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        // errno still holds the last openat failure here.
        why = path + QStringLiteral(": ") + errnoText(errno);
        ::close(dirFd);
        return fail(why);
    }
    // The mode is set and the data is flushed to disk before the rename, so the final name never
    // points at a partly written file.
    bool ok = writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Saved now, because close and rename may overwrite errno.
    int err = errno;
    // close always runs, and a failed close also fails the write, since deferred write errors can
    // surface there.
    ok = (::close(fd) == 0) && ok;
    // The rename happens only after a complete, flushed temporary file exists.
    if (ok && ::renameat(dirFd, temp.constData(), dirFd, name.constData()) != 0) {
        err = errno;
        ok = false;
    }
    // On any failure the temporary file is removed, so no partial file is left beside the target.
    if (!ok) {
        ::unlinkat(dirFd, temp.constData(), 0);
        why = path + QStringLiteral(": ") + errnoText(err);
    }
    ::close(dirFd);
    // fail always returns false, so this gives true on success and sets the error text otherwise.
    return ok || fail(why);
}

namespace {
// Opened without blocking, so that a FIFO or a device node named as the file is refused
// instead of holding the caller in open() or read() for good.
std::optional<QByteArray> readRegular(const QString &path, qint64 maxBytes, int extraFlags, QString *error)
{
    auto fail = [error, &path](const QString &why) -> std::optional<QByteArray> {
        if (error)
            *error = path + QStringLiteral(": ") + why;
        return std::nullopt;
    };
    // extraFlags adds O_NOFOLLOW for readFile; readGivenFile follows links to the file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    if (fd < 0)
        return fail(errnoText(errno));
    struct stat st {};
    // Checked on the descriptor, so the type tested is that of the file actually being read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file"));
    }
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(errnoText(err));
        }
        if (n == 0)
            break;
        // Fails as soon as the running total would exceed maxBytes: with maxBytes 100000, the
        // second full 65536-byte read (total 131072) fails.
        if (data.size() + n > maxBytes) {
            ::close(fd);
            return fail(QStringLiteral("larger than %1 bytes").arg(maxBytes));
        }
        data.append(buffer, n);
    }
    ::close(fd);
    return data;
}
} // namespace

std::optional<QByteArray> readFile(const QString &path, qint64 maxBytes)
{
    // A link at path is refused, because open fails under O_NOFOLLOW; no error text is reported.
    return readRegular(path, maxBytes, O_NOFOLLOW, nullptr);
}

std::optional<QByteArray> readGivenFile(const QString &path, qint64 maxBytes, QString *error)
{
    return readRegular(path, maxBytes, 0, error);
}

// Walks from path up through its parents until it reaches top or "/". Each folder on the way must
// be a root-owned non-link that neither group nor others can write. Returns the first failure as
// text, or an empty string when the whole chain passes.
QString rootOnlyRefusal(const QString &path, const QString &top)
{
    const QString stop = QDir::cleanPath(top);
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    for (;;) {
        struct stat st {};
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0)
            return QStringLiteral("%1 cannot be checked (%2)").arg(at, errnoText(errno));
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("%1 is a symbolic link").arg(at);
        if (st.st_uid != 0)
            return QStringLiteral("%1 is owned by user %2, not root").arg(at).arg(st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return QStringLiteral("%1 is writable by group or others").arg(at);
        // For path /opt/x/y and top /opt, it checks /opt/x/y, /opt/x and /opt, then stops; a top
        // that is not above path lets the walk go on to "/".
        if (at == stop || at == QLatin1String("/"))
            return {};
        // Drops the last component: /opt/x/y becomes /opt/x.
        at = QFileInfo(at).path();
    }
}

} // namespace zmd::userfiles

#pragma once
// Files the program keeps in the user's folders (update history, thumbnail cache, settings,
// autostart entry). Another user must not be able to steer these writes: a root run with a
// borrowed HOME keeps to root's own folders, a folder must be the writer's, and a file is
// replaced by a rename in its folder, never written through a link.

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace zmd::userfiles {

// For a root run whose HOME or XDG_{CONFIG,CACHE,DATA,STATE}_HOME belongs to another user
// (sudo keeps HOME, sudo -E): HOME becomes root's own home and the borrowed XDG folders are
// dropped, with a warning. When root's home is no folder of root's, HOME is left and the writes
// below refuse. Call before anything asks for a standard location.
void keepRootInOwnHome();

// path is a folder (not a link) of the euid's with mode 0700, like a session's runtime folder:
// no one else can put or take a name there. Otherwise false, with why.
bool isPrivateFolder(const QString &path, QString *why = nullptr);

// Why a write of path would be refused, or empty when it may go ahead: its folder (and a link
// naming that folder) must be the euid's and not writable by others, and a file already at path
// must be a regular file of the euid's, not a link.
QString refusalFor(const QString &path);

// Writes data to path: missing folders are made (0700, or 0755 when mode lets others read), then the checks above, then a new file
// in the same folder, synced and renamed over path. On failure path is untouched and error
// (if given) says why.
bool writeFile(const QString &path, const QByteArray &data, mode_t mode = 0600, QString *error = nullptr);

// The content of path, not followed through a link; nullopt when it is missing, not a regular
// file or larger than maxBytes.
std::optional<QByteArray> readFile(const QString &path, qint64 maxBytes);

// A file the user named (a link is followed): its content, or nullopt with error saying why
// ("PATH: not a regular file", "PATH: larger than N bytes", the system's reason).
std::optional<QByteArray> readGivenFile(const QString &path, qint64 maxBytes, QString *error);

// Why path may not be trusted as root's own, or empty when it may: it and every folder above it,
// up to top, are root's, no links, and none is writable by group or others. What root runs or
// loads from there only root can have put there.
QString rootOnlyRefusal(const QString &path, const QString &top = QStringLiteral("/"));

} // namespace zmd::userfiles

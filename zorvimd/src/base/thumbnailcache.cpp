/*
 * Turns a device serial number into a folder name that keeps letters, digits, '-' and '_' and
 * percent-encodes every other UTF-8 byte in uppercase hex. Then builds that folder's path under a
 * base folder, or deletes it.
 */
#include "zorvimd/thumbnailcache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace thumbnailcache {

QString folderName(const QString &serialNumber)
{
    QString out;
    for (const char c : serialNumber.toUtf8()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                           || c == '-' || c == '_';
        // A space becomes %20 and a '/' becomes %2F, so the name can never contain a path
        // separator or "..".
        if (plain)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString folderPath(const QString &base, const QString &serialNumber)
{
    const QString name = folderName(serialNumber);
    // An empty serial or base gives no path, so nothing outside the cache is ever removed.
    if (name.isEmpty() || base.isEmpty())
        return {};
    return base + QLatin1Char('/') + name;
}

bool removeForSerial(const QString &base, const QString &serialNumber)
{
    const QString path = folderPath(base, serialNumber);
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // A link is removed itself; the folder it points to is left alone.
    if (info.isSymLink())
        return QFile::remove(path);
    if (!info.isDir())
        return false;
    return QDir(path).removeRecursively();
}

} // namespace thumbnailcache

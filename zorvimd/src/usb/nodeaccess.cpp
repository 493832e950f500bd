#include "usb/nodeaccess.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace usb {

bool nodeAccessDenied(const QString &path)
{
    if (!path.startsWith(QLatin1String("/dev/")))
        return false;
    // An open, not access(2): it answers for the effective user and goes through the same
    // path as the real open (which umockdev redirects in tests).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

} // namespace usb

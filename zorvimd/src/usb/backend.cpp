/*
 * Supplies the default HID batch write and picks the platform backend.
 */
#include "usb/backend.h"

#include "usb/os/linux/linuxbackend.h"
#include "usb/os/virtual/virtualbackend.h"

namespace usb {

int HidHandle::writeReports(const QList<QByteArray> &reports)
{
    int written = 0;
    for (const QByteArray &report : reports) {
        // Counting stops at the first write that returns 0 or less: with three reports and a
        // failing second, the result is 1.
        if (write(reinterpret_cast<const std::uint8_t *>(report.constData()), std::size_t(report.size())) <= 0)
            break;
        ++written;
    }
    return written;
}

std::unique_ptr<Backend> makeBackend(const QString &vbusPath)
{
    if (vbusPath.isEmpty())
        return makeLinuxBackend();
    return makeVirtualBackend(vbusPath);
}

} // namespace usb

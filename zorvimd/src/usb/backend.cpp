#include "usb/backend.h"

#include "usb/os/linux/linuxbackend.h"
#include "usb/os/virtual/virtualbackend.h"

#include <QMutex>

namespace usb {
namespace {
QMutex g_mutex;
QString g_vbusPath;
Backend *g_backend = nullptr;
} // namespace

void Backend::configure(const QString &vbusPath)
{
    QMutexLocker lock(&g_mutex);
    g_vbusPath = vbusPath;
}

Backend *Backend::instance()
{
    QMutexLocker lock(&g_mutex);
    if (!g_backend) {
        // Lives for the whole process: devices and workers may use it until exit.
        if (g_vbusPath.isEmpty())
            g_backend = makeLinuxBackend().release();
        else
            g_backend = makeVirtualBackend(g_vbusPath).release();
    }
    return g_backend;
}

} // namespace usb

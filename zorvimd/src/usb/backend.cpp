#include "usb/backend.h"

#include "usb/os/linux/linuxbackend.h"
#include "usb/os/virtual/virtualbackend.h"

namespace usb {

std::unique_ptr<Backend> makeBackend(const QString &vbusPath)
{
    if (vbusPath.isEmpty())
        return makeLinuxBackend();
    return makeVirtualBackend(vbusPath);
}

} // namespace usb

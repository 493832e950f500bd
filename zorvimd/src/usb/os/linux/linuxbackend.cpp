#include "usb/os/linux/linuxbackend.h"

namespace usb {
namespace {
// Placeholder until the udev/hidraw/V4L2 implementation lands: sees no devices.
class LinuxBackend final : public Backend {
public:
    QString name() const override { return QStringLiteral("linux"); }
    QList<PlatformDevice> enumerate(const QStringList &) override { return {}; }
    QList<HidCollection> hidCollections() override { return {}; }
    std::unique_ptr<HidHandle> hidOpen(const QString &) override { return nullptr; }
    std::unique_ptr<UvcHandle> uvcOpen(const QString &) override { return nullptr; }
    void startMonitoring() override {}
};
} // namespace

std::unique_ptr<Backend> makeLinuxBackend()
{
    return std::make_unique<LinuxBackend>();
}
} // namespace usb

#include "usb/os/virtual/virtualbackend.h"

namespace usb {
namespace {
// Placeholder until the bus client lands: sees no devices.
class VirtualBackend final : public Backend {
public:
    explicit VirtualBackend(const QString &path) : m_path(path) {}
    QString name() const override { return QStringLiteral("virtual"); }
    QList<PlatformDevice> enumerate(const QStringList &) override { return {}; }
    QList<HidCollection> hidCollections() override { return {}; }
    std::unique_ptr<HidHandle> hidOpen(const QString &) override { return nullptr; }
    std::unique_ptr<UvcHandle> uvcOpen(const QString &) override { return nullptr; }
    void startMonitoring() override {}

private:
    QString m_path;
};
} // namespace

std::unique_ptr<Backend> makeVirtualBackend(const QString &socketPath)
{
    return std::make_unique<VirtualBackend>(socketPath);
}
} // namespace usb

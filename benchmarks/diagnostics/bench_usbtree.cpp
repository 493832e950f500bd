// The USB diagnostics tree with 128 devices: the device maps from an enumeration (on a
// backend that answers from memory, so the figure is the diagnostics code's own), and the
// tree model built from them.
#include "usb/backend.h"
#include "zorvimd/usbdebugservice.h"
#include "zorvimd/usbtreemodel.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>

#include <benchmark/benchmark.h>

namespace {

// Every call to enumerate returns the same in-memory devices. There are no HID collections, open
// calls return null and monitoring does nothing.
class MemoryBackend final : public usb::Backend {
public:
    explicit MemoryBackend(int count)
    {
        for (int i = 0; i < count; ++i) {
            usb::PlatformDevice d;
            // Eight devices per hub. For example, i = 10 gives "1a2b3c4d_2.3".
            const QString location = QStringLiteral("1a2b3c4d_%1.%2").arg(i / 8 + 1).arg(i % 8 + 1);
            // Four hex digits cycling through 32 values. For example, i = 10 gives "406a", and the
            // hardware id below uses "406A".
            const QString pid = QStringLiteral("%1").arg(0x4060 + i % 32, 4, 16, QLatin1Char('0'));
            d.usb = QJsonObject{{"path", "/sys/devices/pci0000:00/usb2/" + location}, {"vid", "3f5b"}, {"pid", pid},
                                {"location", location}, {"device_id", "3f5b:" + pid + "-" + location},
                                {"name", QStringLiteral("Device %1").arg(i)}, {"usb_speed", 0},
                                {"serial_number", QStringLiteral("SN%1").arg(i)},
                                {"hardware_id", "USB\\VID_3F5B&PID_" + pid.toUpper() + "&REV_0102"}};
            d.hid = {QJsonObject{{"path", QStringLiteral("/dev/hidraw%1").arg(i)}}};
            // Each device's video node has an even number: 0, 2, 4 and so on.
            d.uvc = {QJsonObject{{"path", QStringLiteral("/dev/video%1").arg(2 * i)}, {"name", "Lumo"}}};
            m_devices << d;
        }
    }
    QString name() const override { return QStringLiteral("memory"); }
    QList<usb::PlatformDevice> enumerate(const QStringList &) override { return m_devices; }
    QList<usb::HidCollection> hidCollections() override { return {}; }
    std::unique_ptr<usb::HidHandle> hidOpen(const QString &) override { return nullptr; }
    std::unique_ptr<usb::UvcHandle> uvcOpen(const QString &) override { return nullptr; }
    void startMonitoring() override {}
    // Returns the same facts for every device, whatever it is asked about.
    QJsonObject usbDeviceFacts(const QJsonObject &) override
    {
        return {{"speed_mbps", 5000}, {"manufacturer", "Zorvi"}, {"class_code", 0xef}, {"bcd_device", "0102"},
                {"parent_hub", "usb2"}, {"port_number", 1}, {"depth", 2}, {"max_power_ma", 896}};
    }

private:
    QList<usb::PlatformDevice> m_devices;
};

void BM_UsbDeviceTree128(benchmark::State &state)
{
    MemoryBackend backend(128);
    USBDebugService service(nullptr, backend);
    for (auto _ : state) {
        // The whole tree is rebuilt from a fresh enumeration on each iteration.
        const QVariantList tree = service.getUSBDeviceTree();
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_UsbDeviceTree128)->Unit(benchmark::kMicrosecond);

void BM_UsbTreeModel128(benchmark::State &state)
{
    MemoryBackend backend(128);
    USBDebugService service(nullptr, backend);
    // The tree is built once, outside the loop, so only the model update is timed.
    const QVariantList tree = service.getUSBDeviceTree();
    USBTreeModel model;
    for (auto _ : state) {
        model.updateDevices(tree);
        // The row count under the first top-level row gives DoNotOptimize a value that depends on
        // the updated model.
        benchmark::DoNotOptimize(model.rowCount(model.index(0, 0)));
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_UsbTreeModel128)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The per-device log lines are what a run with debug logging pays; the figure is without.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

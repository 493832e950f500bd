// One device-monitor enumeration plus diff over the virtual backend, with 1 to 128 devices
// on the bus. The bus is a plain socket server that welcomes the host with N cameras.

#include "usb/backend.h"
#include "support/devicebuilders.h"
#include "usb/devicemonitor.h"
#include "usb/os/virtual/virtualbackend.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

QJsonObject camera(int i)
{
    return fake::device({.id = QStringLiteral("cam%1").arg(i), .pid = "4068",
                         .serial = QStringLiteral("LK4A%1").arg(i, 4, 10, QLatin1Char('0')),
                         .portChain = QStringLiteral("%1.%2").arg(1 + i / 7).arg(1 + i % 7),
                         .interfaces = {fake::hidNode({0xFF00, 0xFF01}), fake::uvcNode("Lumo K4"), fake::uacNode("Lumo K4")},
                         .hub = "usb2-port2", .companion = "usb1-port2", .product = "Zorvi Lumo K4 Camera"});
}

// Serves one host: waits for its hello, sends the welcome, then keeps the line open until the
// host goes away.
class Bus {
public:
    Bus(const QString &path, int devices)
    {
        QJsonArray list;
        for (int i = 0; i < devices; ++i)
            list.append(camera(i));
        m_welcome = QJsonDocument(QJsonObject{{"op", "welcome"}, {"version", 1}, {"devices", list}})
                        .toJson(QJsonDocument::Compact)
                    + "\n";
        m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.toLocal8Bit().constData(), sizeof addr.sun_path - 1);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 1);
        m_thread = std::thread([this] {
            const int c = ::accept(m_listen, nullptr, nullptr);
            char buf[4096];
            if (c < 0)
                return;
            if (::read(c, buf, sizeof buf) > 0)
                [[maybe_unused]] auto n = ::write(c, m_welcome.constData(), size_t(m_welcome.size()));
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        });
    }
    ~Bus()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }

private:
    int m_listen = -1;
    QByteArray m_welcome;
    std::thread m_thread;
};

struct Fixture {
    explicit Fixture(int devices)
        : bus(dir.filePath("bus.sock"), devices), backend(usb::makeVirtualBackend(dir.filePath("bus.sock")))
    {
        backend->enumerate({}); // waits for the welcome
    }
    QTemporaryDir dir;
    Bus bus;
    std::unique_ptr<usb::Backend> backend;
};

// A fresh monitor: every interface is new, so the diff reports all of them.
void BM_EnumerateAllNew(benchmark::State &state)
{
    const int devices = int(state.range(0));
    Fixture f(devices);
    qsizetype reported = 0;
    for (auto _ : state) {
        DeviceMonitor monitor(*f.backend);
        monitor.setSupportedVids({"3f5b"});
        QObject::connect(&monitor, &DeviceMonitor::interfaceAdded, [&] { ++reported; });
        monitor.enumerateDevices();
    }
    if (reported != qsizetype(state.iterations()) * devices * 3)
        state.SkipWithError("unexpected number of interfaces");
    state.SetItemsProcessed(state.iterations() * devices);
}

// A known set: the hot-plug case where nothing changed for most devices.
void BM_EnumerateUnchanged(benchmark::State &state)
{
    const int devices = int(state.range(0));
    Fixture f(devices);
    DeviceMonitor monitor(*f.backend);
    monitor.setSupportedVids({"3f5b"});
    monitor.enumerateDevices();
    for (auto _ : state)
        monitor.enumerateDevices();
    state.SetItemsProcessed(state.iterations() * devices);
}

BENCHMARK(BM_EnumerateAllNew)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateUnchanged)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Hot-plug soak: a device controller on the virtual bus, and the device view model with one
// device selected (as the window keeps it), while the emulator plugs and unplugs DEVICES
// devices CYCLES times. Prints the process's resident memory, open descriptors and
// threads at the start, every 100 cycles and at the end (each time with every device
// unplugged), then plugs them in once more and prints the listing.
//   zvx_soak [CYCLES=1000] [DEVICES=128]   (ZVX_BINARY_DIR names the build with bin/zvx-devsim)
// Exit 1 when the controller does not settle, the final listing is wrong, descriptors or
// threads grew, or memory grew by 5 % or more after the first 100 cycles.

#include "devices/servicecoordinator.h"
#include "support/emulator.h"
#include "usb/backend.h"
#include "usb/os/virtual/virtualbackend.h"
#include "viewmodels/deviceviewmodel.h"
#include "zorvimd/devicecontroller.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

struct Usage {
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

Usage usage()
{
    Usage u;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                u.rssKb = line.mid(6).trimmed().split(' ').value(0).toLong();
            else if (line.startsWith("Threads:"))
                u.threads = line.mid(8).trimmed().toInt();
        }
    }
    u.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
    return u;
}

void print(const char *when, int cycle, const Usage &u, qint64 ms)
{
    std::printf("%-6s cycle %5d  rss %7ld kB  fds %4d  threads %4d  elapsed %7.1f s\n", when, cycle, u.rssKb, u.fds,
                u.threads, double(ms) / 1000.0);
    std::fflush(stdout);
}

// Runs the event loop until pred holds or timeoutMs passes.
template <class Pred>
bool settle(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The view model's pictures need a GUI application; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int cycles = args.value(1, QStringLiteral("1000")).toInt();
    const int count = args.value(2, QStringLiteral("128")).toInt();
    if (cycles <= 0 || count <= 0 || count > 4000) {
        std::fprintf(stderr, "usage: zvx_soak [CYCLES] [DEVICES]\n");
        return 2;
    }

    Emulator emu;
    if (!emu.start()) {
        std::fprintf(stderr, "soak: the emulator did not start\n");
        return 1;
    }
    auto backend = usb::makeVirtualBackend(emu.socketPath());
    DeviceController ctrl(*backend);
    ctrl.startMonitoring();
    ctrl.enumerateDevices();
    // No settings store and no live picture: the selection, details and settings it follows.
    DeviceViewModel model(&ctrl, nullptr, nullptr);

    // Three cameras in four, the rest audio-only bars with their settings channel; each on its
    // own port, so each is one logical device.
    QList<QJsonObject> devices;
    for (int i = 0; i < count; ++i) {
        const QString port = QStringLiteral("%1.%2").arg(1 + i / 100).arg(1 + i % 100);
        if (i % 4 != 3) {
            devices << cameraDevice(QStringLiteral("cam%1").arg(i), QStringLiteral("4068"),
                                    QStringLiteral("LK4S%1").arg(i, 4, 10, QLatin1Char('0')), port);
        } else {
            devices << QJsonObject{{"model", "sonra-t1"},         {"id", QStringLiteral("bar%1").arg(i)},
                                   {"vid", "3f5b"},               {"pid", "4060"},
                                   {"controller", "pci-0000:00:14.0"}, {"port_chain", port},
                                   {"serial", QStringLiteral("ST1S%1").arg(i, 4, 10, QLatin1Char('0'))},
                                   {"boot_nack_ms", 0}};
        }
    }

    QElapsedTimer clock;
    clock.start();
    const Usage start = usage();
    print("start", 0, start, 0);
    Usage at100;
    int failures = 0;
    // One control request; a refusal is printed (the emulator's own log is quiet). A reply
    // that is only late (a loaded machine) is no failure: the settling below checks the outcome.
    auto control = [&](int cycle, QJsonObject request) {
        const QJsonObject reply = emu.request(request);
        if (reply.value("ok").toBool())
            return;
        const QString error = reply.value("error").toString();
        std::fprintf(stderr, "soak: cycle %d: %s %s: %s\n", cycle, qPrintable(request.value("op").toString()),
                     qPrintable(request.value("id").toString()), qPrintable(error));
        if (error != QLatin1String("no reply"))
            ++failures;
    };
    for (int cycle = 1; cycle <= cycles && failures <= 20; ++cycle) {
        for (const QJsonObject &d : std::as_const(devices)) {
            QJsonObject plug{{"op", "plug"}, {"id", d.value("id")}};
            if (cycle == 1)
                plug.insert("device", d);
            control(cycle, plug);
        }
        if (!settle([&] { return ctrl.getDeviceIds().size() == count; }, 120000)) {
            std::fprintf(stderr, "soak: cycle %d: %lld of %d devices after plugging\n", cycle,
                         qlonglong(ctrl.getDeviceIds().size()), count);
            ++failures;
        }
        // The window's selection: a camera one cycle, a bar the next (its settings are read).
        const QStringList ids = ctrl.getDeviceIds();
        if (!ids.isEmpty())
            model.selectDevice(ids.at((cycle % 2) ? 0 : std::min<qsizetype>(3, ids.size() - 1)), true);
        // Work queued on every device's workers just before it goes.
        for (const QString &id : ids) {
            ctrl.getEPtzAutoFraming(id);
            ctrl.getHidSettings(id);
        }
        for (const QJsonObject &d : std::as_const(devices))
            control(cycle, {{"op", "unplug"}, {"id", d.value("id")}});
        if (!settle([&] { return ctrl.getDeviceIds().isEmpty(); }, 120000)) {
            std::fprintf(stderr, "soak: cycle %d: %lld devices left after unplugging\n", cycle,
                         qlonglong(ctrl.getDeviceIds().size()));
            ++failures;
        }
        if (cycle % 100 == 0) {
            const Usage u = usage();
            if (cycle == 100)
                at100 = u;
            print("cycle", cycle, u, clock.elapsed());
        }
    }
    const Usage end = usage();
    print("end", cycles, end, clock.elapsed());

    // Once more plugged in, for the listing.
    for (const QJsonObject &d : std::as_const(devices))
        control(cycles, {{"op", "plug"}, {"id", d.value("id")}});
    if (!settle([&] { return ctrl.getDeviceIds().size() == count; }, 120000))
        ++failures;

    model.selectDevice(ctrl.getDeviceIds().value(0), true);
    QTest::qWait(200);
    std::printf("listing (%lld devices), selected: %s\n", qlonglong(ctrl.getDeviceIds().size()),
                qPrintable(model.id()));
    QStringList names;
    for (const QString &id : ctrl.getDeviceIds()) {
        const QVariantMap details = ctrl.getVolatileDetails(id);
        std::printf("  %-28s %s\n", qPrintable(id), qPrintable(details.value(QStringLiteral("name")).toString()));
        names << id;
    }
    const bool listingOk = names.size() == count && QSet<QString>(names.begin(), names.end()).size() == count
                           && model.id() == names.value(0);
    const Usage base = at100.rssKb > 0 ? at100 : start;
    const double growth = base.rssKb > 0 ? 100.0 * double(end.rssKb - base.rssKb) / double(base.rssKb) : 0.0;
    std::printf("rss growth since cycle %d: %.1f %%; fds %d -> %d; threads %d -> %d; listing %s; failures %d\n",
                at100.rssKb > 0 ? 100 : 0, growth, base.fds, end.fds, base.threads, end.threads,
                listingOk ? "correct" : "WRONG", failures);
    const bool ok = listingOk && failures == 0 && growth < 5.0 && end.fds <= base.fds && end.threads <= base.threads;
    std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
    std::fflush(stdout);
    // As the application does on exit: the device services stop before the controller goes.
    ServiceCoordinator::instance().shutdown();
    return ok ? 0 : 1;
}

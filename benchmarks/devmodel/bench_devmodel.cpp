// Device model costs: plug-to-deviceAdded latency against the emulator, and the controller's
// work when many devices appear in one scan (per-device cost should stay flat).

#include "support/eventloop.h"
#include "support/devicebuilders.h"
#include "support/fakebackend.h"
#include "support/emulator.h"

#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/devicecontroller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {
using fake::spinUntil;

void BM_PlugToDeviceAdded(benchmark::State &state)
{
    Emulator emu;
    if (!emu.start()) {
        state.SkipWithError("emulator not available");
        return;
    }
    auto backend = usb::makeVirtualBackend(emu.socketPath());
    DeviceController ctrl(*backend);
    ctrl.startMonitoring();
    int added = 0;
    int removed = 0;
    // Counters, not flags, so each wait compares against the value taken just before it.
    QObject::connect(&ctrl, &DeviceController::deviceAdded, [&] { ++added; });
    QObject::connect(&ctrl, &DeviceController::deviceRemoved, [&] { ++removed; });
    bool first = true;
    for (auto _ : state) {
        const int before = added;
        QElapsedTimer t;
        t.start();
        const bool plugged = first ? emu.plug(cameraDevice("cam", "4068", "S1", "2")) : emu.plugBack("cam");
        first = false;
        if (!plugged || !spinUntil([&] { return added > before; }, 5000)) {
            state.SkipWithError("device did not appear");
            break;
        }
        // The time from just before the plug until the signal is seen, in seconds. It includes the
        // polling granularity of spinUntil.
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        const int gone = removed;
        // The unplug and its wait come after SetIterationTime, so they are not measured, and the
        // next plug starts with no device present.
        emu.unplug("cam");
        spinUntil([&] { return removed > gone; }, 5000);
    }
}
// Each repetition is one plug measured on its own. Only the aggregates over the 15 are reported.
BENCHMARK(BM_PlugToDeviceAdded)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_ControllerScan(benchmark::State &state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        // Building the fake backend and the controller is kept out of the timing; only enumeration
        // up to the last deviceAdded counts.
        state.PauseTiming();
        fake::Backend backend;
        backend.anyNodeOpens = true;
        for (int i = 0; i < n; ++i)
            backend.descriptions << fake::camera(QStringLiteral("cam%1").arg(i), "4068", QStringLiteral("S%1").arg(i),
                                          QStringLiteral("2.%1").arg(i + 1));
        auto ctrl = std::make_unique<DeviceController>(backend);
        int added = 0;
        QObject::connect(ctrl.get(), &DeviceController::deviceAdded, [&] { ++added; });
        state.ResumeTiming();
        ctrl->enumerateDevices();
        if (!spinUntil([&] { return added == n; }, 30000)) {
            state.SkipWithError("not every device appeared");
            break;
        }
        state.PauseTiming();
        // The controller is destroyed with timing paused, so teardown does not count toward the
        // scan.
        ctrl.reset();
        state.ResumeTiming();
    }
    // Rate of n per iteration, inverted, gives seconds per device. For example, 32 devices in 64
    // ms give 2 ms each.
    state.counters["per_device"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Sizes 1 to 128, so a per-device figure that grows with n shows up between the runs.
BENCHMARK(BM_ControllerScan)->UseRealTime()->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("ZVX_BINARY_DIR"))
        qputenv("ZVX_BINARY_DIR", ZVX_BENCH_BINARY_DIR);
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ServiceCoordinator::instance().shutdown();
    return 0;
}

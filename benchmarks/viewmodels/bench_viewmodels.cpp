// View-model costs against the emulator with the generated picture: selection to the first
// rendered frame, the GUI thread's longest stall while selecting and polling, and the process
// CPU with a device selected (a bar with nothing changing; a camera streaming at 30 fps).

#include "support/eventloop.h"
#include "support/emulator.h"

#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/videosource.h"
#include "zorvimd/devicecontroller.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QVideoSink>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {
using fake::spinUntil;

// Runs a nested event loop for ms milliseconds so timers, queued signals and emulator replies are
// handled while the benchmark waits; a plain sleep would freeze the GUI thread.
void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Sums the user and system CPU time of the whole process, all threads included. Seconds and
// microseconds are added separately, e.g. 1 s 600000 µs plus 2 s 500000 µs gives 3 + 1.1 = 4.1 s.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Emulator, controller, generated picture and view model, with a camera and an audio-only bar.
struct Rig {
    // Members are destroyed in reverse order, so sink and vm go before video, ctrl, backend and
    // emu they point at; reordering these fields changes what outlives what.
    Emulator emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    std::unique_ptr<SimulatedVideoBackend> video;
    std::unique_ptr<DeviceViewModel> vm;
    QVideoSink sink;
    QString cam;
    QString bar;

    // The static_cast relies on makeVideoBackend returning a SimulatedVideoBackend when its second
    // argument is true. Monitoring starts before the two plugs so that devices arriving after the
    // first enumeration are still picked up.
    bool start()
    {
        if (!emu.start())
            return false;
        backend = usb::makeVirtualBackend(emu.socketPath());
        ctrl = std::make_unique<DeviceController>(*backend);
        video.reset(static_cast<SimulatedVideoBackend *>(makeVideoBackend(ctrl.get(), true, nullptr)));
        vm = std::make_unique<DeviceViewModel>(ctrl.get(), nullptr, video.get());
        vm->setCaptureOutput(&sink);
        ctrl->startMonitoring();
        ctrl->enumerateDevices();
        emu.plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
        emu.plug(QJsonObject{{"model", "sonra-t1"}, {"id", "t1"}, {"serial", "SBT1"}, {"port_chain", "4"},
                             {"controller", "pci-0000:00:14.0"}});
        // Both devices must appear within 5 s; otherwise each benchmark skips with "emulator not
        // available".
        if (!spinUntil([&] { return ctrl->getDeviceIds().size() == 2; }, 5000))
            return false;
        // Gives work that follows the two IDs appearing another 200 ms before any timing starts.
        spinFor(200);
        for (const QString &id : ctrl->getDeviceIds())
            (ctrl->getDeviceType(id) == zmd::DeviceType::Camera ? cam : bar) = id;
        return !cam.isEmpty() && !bar.isEmpty();
    }
};

void BM_SelectToFirstRendering(benchmark::State &state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError("emulator not available");
        return;
    }
    for (auto _ : state) {
        // Selecting the bar first and waiting 50 ms makes every timed span start from a non-camera
        // selection.
        rig.vm->selectDevice(rig.bar, false);
        spinFor(50);
        QElapsedTimer t;
        t.start();
        rig.vm->selectDevice(rig.cam, false);
        if (!spinUntil([&] { return rig.vm->cameraState() == DeviceViewModel::Rendering; }, 5000)) {
            state.SkipWithError("no picture");
            break;
        }
        // UseManualTime makes only this span, from selecting the camera to Rendering, the reported
        // time; the lead-in is excluded.
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_SelectToFirstRendering)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Longest gap between two event-loop turns while switching devices and polling for 6 s.
void BM_LongestGuiStall(benchmark::State &state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError("emulator not available");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer clock;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(1);
        // The timer fires every 1 ms when the loop is free; restart returns the gap since the
        // previous tick, so the maximum is the longest time the GUI thread could not run timers.
        QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, clock.restart()); });
        clock.start();
        tick.start();
        // Three camera and bar switches of one second each make the 6 s window.
        for (int i = 0; i < 3; ++i) {
            rig.vm->selectDevice(rig.cam, false);
            spinFor(1000);
            rig.vm->selectDevice(rig.bar, false);
            spinFor(1000);
        }
        state.counters["longest_stall_ms"] = double(longest);
    }
}
BENCHMARK(BM_LongestGuiStall)->Iterations(1)->Unit(benchmark::kMillisecond);

// Process CPU over 5 s of event loop with one device selected (arg 0: the bar, nothing
// changing; arg 1: the camera with its generated picture at 30 fps).
void BM_IdleCpu(benchmark::State &state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError("emulator not available");
        return;
    }
    const bool camera = state.range(0) == 1;
    rig.vm->selectDevice(camera ? rig.cam : rig.bar, false);
    spinFor(3000); // selection reads and the bar's settings channel settle
    for (auto _ : state) {
        const double before = cpuSeconds();
        spinFor(5000);
        // The CPU seconds are divided by the nominal 5 s, so 0.25 s gives 5 %; with several busy
        // threads the figure can pass 100.
        state.counters["cpu_percent"] = (cpuSeconds() - before) / 5.0 * 100.0;
    }
}
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Paints the generated picture directly, with no emulator; ms advances 33 per frame, roughly 30
// fps timestamps, and DoNotOptimize keeps the pixel writes from being dropped.
void BM_PaintGeneratedFrame(benchmark::State &state)
{
    QImage image(640, 360, QImage::Format_RGBX8888);
    VideoSource::PictureState s;
    s.productName = QStringLiteral("Lumo K4");
    s.zoom = 0.3;
    s.mirrored = true;
    qint64 ms = 0;
    for (auto _ : state) {
        SimulatedVideoSource::paint(image, s, QStringLiteral("12:00:00"), ms += 33);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_PaintGeneratedFrame)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv)
{
    // Defaults are set before QGuiApplication is built and only when unset, so values already in
    // the environment win.
    if (qEnvironmentVariableIsEmpty("ZVX_BINARY_DIR"))
        qputenv("ZVX_BINARY_DIR", ZVX_BENCH_BINARY_DIR);
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after every benchmark, when each Rig and its controller are already gone.
    ServiceCoordinator::instance().shutdown();
    return 0;
}

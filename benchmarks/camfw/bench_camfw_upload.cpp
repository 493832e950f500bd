// Camera firmware upload through the virtual bus: a 16 MiB image as 512-byte data reports from
// the camera's HID worker to the emulated camera, in MB/s. A real camera's interrupt endpoint
// takes one report per 125 us microframe (510 image bytes: about 4.1 MB/s); the program and
// the bus must stay well above that so the device is the limit.

#include "devices/camera/cameradevice.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/devicecontroller.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>

namespace {

const char *kScene = R"({"devices": [{"model": "camera", "id": "cam", "vid": "3f5b", "pid": "4068", "serial": "B1",
  "controller": "pci-0000:00:14.0", "port_chain": "1", "install_ms": 10, "restart_ms": 100}]})";

void pump(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

void BM_CameraUpload16MiB(benchmark::State &state)
{
    QTemporaryDir dir;
    QString program = qEnvironmentVariable("ZVX_BINARY_DIR");
    program = (program.isEmpty() ? QStringLiteral(ZVX_DEFAULT_BINARY_DIR) : program) + QStringLiteral("/bin/zvx-devsim");
    QFile scene(dir.filePath("scene.json"));
    if (!scene.open(QIODevice::WriteOnly) || scene.write(kScene) <= 0) {
        state.SkipWithError("scene");
        return;
    }
    scene.close();
    const int size = 16 << 20;
    QFile image(dir.filePath("image.bin"));
    if (!image.open(QIODevice::WriteOnly)) {
        state.SkipWithError("image");
        return;
    }
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 131 + 7);
    image.write(data);
    image.close();

    QProcess emu;
    emu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "devsim.info=false");
    emu.setProcessEnvironment(env);
    const QString socket = dir.filePath("bus.sock");
    emu.start(program, {"--socket", socket, "--scene", scene.fileName()});
    if (!emu.waitForStarted(5000)) {
        state.SkipWithError("emulator");
        return;
    }
    pump(500);
    auto backend = usb::makeVirtualBackend(socket);
    DeviceController controller(*backend);
    controller.startMonitoring();
    controller.enumerateDevices();
    const QDeadlineTimer found(10000);
    while (controller.getDeviceIds().isEmpty() && !found.hasExpired())
        pump(50);

    for (auto _ : state) {
        pump(300); // the camera (back) and idle
        CameraDevice *camera = controller.getCameraDevice(controller.getDeviceIds().value(0));
        if (!camera) {
            state.SkipWithError("no camera");
            break;
        }
        double uploadSeconds = 0;
        const bool ok = camera->runOnHidPoolAndWait([&] {
            if (!camera->startFwUpgrade_blocking(image.fileName()))
                return false;
            const auto t0 = std::chrono::steady_clock::now();
            const bool sent = camera->sendFwUpgrade_blocking();
            uploadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return sent;
        });
        if (!ok) {
            state.SkipWithError("transfer failed");
            break;
        }
        // The install (10 steps of 1 ms) is inside the measured time; it is noise next to the upload.
        state.SetIterationTime(uploadSeconds);
        pump(500); // restart and reconnection
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.counters["MB/s"] = benchmark::Counter(double(size) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    emu.terminate();
    emu.waitForFinished(3000);
}
BENCHMARK(BM_CameraUpload16MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

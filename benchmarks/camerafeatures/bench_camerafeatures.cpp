// Camera features over the virtual bus: one face polling pass with 8 faces (count + three
// position batches), one preset snapshot download of a 64 KiB JPEG, and the CPU an idle
// thumbnail reader uses.

#include "support/eventloop.h"
#include "support/emulator.h"

#include "devices/camera/cameradevice.h"
#include "devices/camera/thumbnailreader.h"
#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/devicecontroller.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QStandardPaths>
#include <QThread>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {
using fake::spinUntil;

// Members are destroyed in reverse order of declaration. The controller therefore goes before the
// backend it was built on, and the backend before the emulator. start() must return true before
// camera is used.
struct Rig {
    Emulator emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    QString id;
    // Not owned. It points at an object below ctrl and is valid only while ctrl exists.
    CameraDevice *camera = nullptr;

    bool start(const QJsonObject &settings)
    {
        if (!emu.start())
            return false;
        // The given settings go into the emulated camera's description, so the device starts with
        // them, for example the faces or the snapshot files.
        QJsonObject cam = cameraDevice("k5", "407b", "LK5BENCH", "2");
        cam.insert("settings", settings);
        if (!emu.plug(cam))
            return false;
        backend = usb::makeVirtualBackend(emu.socketPath());
        // The controller takes the backend by reference, which is why backend is declared before
        // ctrl.
        ctrl = std::make_unique<DeviceController>(*backend);
        ctrl->startMonitoring();
        ctrl->enumerateDevices();
        // Spins the event loop for up to 5000 ms until enumeration reports at least one device.
        if (!spinUntil([&] { return !ctrl->getDeviceIds().isEmpty(); }, 5000))
            return false;
        id = ctrl->getDeviceIds().first();
        CameraFencing *f = ctrl->getCameraFencing(id);
        // The camera is reached as the parent of its fencing object. If there is no fencing, or
        // the parent is not a CameraDevice, camera stays null and start fails.
        camera = f ? qobject_cast<CameraDevice *>(f->parent()) : nullptr;
        return camera != nullptr;
    }
};

// Eight faces: inside alternates, x steps by 300 (0 to 2100), ox goes from -100 to 75 and oy from
// 150 to 290.
QJsonArray eightFaces()
{
    QJsonArray faces;
    for (int i = 0; i < 8; ++i)
        faces.append(QJsonObject{{"inside", i % 2 == 0}, {"x", 300 * i}, {"y", 400}, {"w", 120}, {"h", 140},
                                 {"ox", -100.0 + 25 * i}, {"oy", 150.0 + 20 * i}});
    return faces;
}

void BM_FacePollingPass(benchmark::State &state)
{
    Rig rig;
    if (!rig.start({{"fence_enabled", true}, {"faces", eightFaces()}})) {
        state.SkipWithError("emulator not available");
        return;
    }
    CameraFencing *fence = rig.camera->getCameraFencing();
    for (auto _ : state) {
        // The pass as the worker runs it: count, then positions 0, 3, 6.
        QVariantList faces;
        bool ok = false;
        // The pass runs on the camera's HID pool while this thread waits for it, so ok and faces
        // are filled in before the check below.
        rig.camera->runOnHidPoolAndWait([&] {
            ok = fence->pollFaceData_(faces) == CameraFencing::PassResult::Done;
            return ok;
        });
        // Fewer than 8 faces means the pass did not fill every batch. The run is stopped rather
        // than timing an incomplete pass.
        if (!ok || faces.size() != 8) {
            state.SkipWithError("pass did not collect 8 faces");
            break;
        }
    }
}
// Real time is used because the work happens on another thread. The count is fixed at 30
// iterations.
BENCHMARK(BM_FacePollingPass)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ThumbnailDownload64K(benchmark::State &state)
{
    QTemporaryDir dir;
    // A real JPEG of about 64 KiB: noise compresses badly.
    QImage image(400, 300, QImage::Format_RGB32);
    quint32 seed = 1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // A linear congruential step. seed >> 8 keeps its top 24 bits as the pixel's RGB
            // value.
            seed = seed * 1664525u + 1013904223u;
            image.setPixel(x, y, seed >> 8);
        }
    QByteArray jpeg;
    // Tries quality 90, 85 and so on down to 10, keeping the first result of at most 64 KiB. If
    // none fits, the quality-10 result is kept.
    for (int quality = 90; quality > 5; quality -= 5) {
        jpeg.clear();
        QBuffer buf(&jpeg);
        buf.open(QIODevice::WriteOnly);
        image.save(&buf, "JPG", quality);
        if (jpeg.size() <= 64 * 1024)
            break;
    }
    QFile file(dir.filePath("p0.jpg"));
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size()) {
        state.SkipWithError("cannot write the JPEG");
        return;
    }
    file.close();
    Rig rig;
    // The written file is the emulator's only snapshot file. Preset 0 is downloaded below.
    if (!rig.start({{"snapshot_files", QJsonArray{file.fileName()}}})) {
        state.SkipWithError("emulator not available");
        return;
    }
    int ready = 0;
    QObject::connect(rig.ctrl.get(), &DeviceController::snapshotReady, [&](const QString &, int) { ++ready; });
    for (auto _ : state) {
        // Compared against the count taken before the request, so a signal from an earlier
        // iteration does not end this wait.
        const int before = ready;
        rig.ctrl->presetDownload(rig.id, 0);
        if (!spinUntil([&] { return ready > before; }, 10000)) {
            state.SkipWithError("snapshot did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * jpeg.size());
    state.counters["jpeg_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_ThumbnailDownload64K)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_IdleReaderCpu(benchmark::State &state)
{
    Rig rig;
    if (!rig.start({})) {
        state.SkipWithError("emulator not available");
        return;
    }
    for (auto _ : state) {
        // CPU time of the process over one second while this thread sleeps: what the idle
        // reader (and the other background threads) use.
        const std::clock_t before = std::clock();
        // The sleeping thread uses no CPU itself. std::clock counts CPU time for the whole
        // process, across all threads.
        QThread::msleep(1000);
        const double cpu = double(std::clock() - before) / CLOCKS_PER_SEC;
        // Manual time is fixed at one second, so the reported time is the sleep and the counter
        // carries the result.
        state.SetIterationTime(1.0);
        // A percentage of one core. For example, 0.02 s of CPU in the second gives 2, and several
        // busy threads can push it above 100.
        state.counters["process_cpu_percent"] = 100.0 * cpu;
    }
}
BENCHMARK(BM_IdleReaderCpu)->UseManualTime()->Iterations(3);
} // namespace

int main(int argc, char **argv)
{
    // The built-in directory is used only when the caller has not set one.
    if (qEnvironmentVariableIsEmpty("ZVX_BINARY_DIR"))
        qputenv("ZVX_BINARY_DIR", ZVX_BENCH_BINARY_DIR);
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);
    // Test mode makes QStandardPaths return test locations, so the run stays out of the user's
    // real data and settings.
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shared coordinator is shut down after all benchmarks and before the application object
    // is destroyed.
    ServiceCoordinator::instance().shutdown();
    return 0;
}

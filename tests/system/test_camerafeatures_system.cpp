// Fencing, faces, people count and preset snapshots of a fence-capable camera on the
// emulator: what the camera ends up holding, what the signals say, and the transfers that go
// wrong.

#include "support/emulator.h"
#include "support/logcapture.h"
#include "support/threadspy.h"

#include "devices/camera/cameradevice.h"
#include "devices/deviceservicemanager.h"
#include "devices/camera/thumbnailreader.h"
#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/devicecontroller.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

namespace {
// Builds the emulator's face list with one record per flag, in order. Record i sits at x = 100 *
// (i + 1), y 50, with an 80 by 90 box, ox = 10 * i and oy 200. For example, {true, false} gives a
// face at x 100 inside the fence and one at x 200 outside it. The inside flags decide the fenced
// people count and the insideFence values checked below.
QJsonArray faces(std::initializer_list<bool> inside)
{
    QJsonArray a;
    int i = 0;
    for (bool in : inside) {
        a.append(QJsonObject{{"inside", in}, {"x", 100 * (i + 1)}, {"y", 50}, {"w", 80}, {"h", 90},
                             {"ox", 10.0 * i}, {"oy", 200.0}});
        ++i;
    }
    return a;
}

// A fence vertex as the two-number [x, y] array the emulator state holds, so vertex lists compare
// directly with QCOMPARE.
QJsonArray point(double x, double y)
{
    return QJsonArray{x, y};
}
} // namespace

// Every slot runs against a fresh emulator, virtual backend and controller that init builds and
// cleanup destroys, so no device or fault carries over between tests.
class TestCameraFeaturesSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void fenceRoundTrip();
    void fenceFromStoredVertices();
    void enableFailureRollsBack();
    void firmwareSupport_data();
    void firmwareSupport();
    void firmwareSupportCache();
    void peopleCountFollowsFence();
    void facePolling();
    void overlayAndService();
    void thumbnailDownloadAndCache();
    void missingPresetDropsCachedCopy();
    void thumbnailReadWhileCameraComesAndGoes();
    void brokenTransfers_data();
    void brokenTransfers();
    void firmwareTransferHoldsReadsOff_data();
    void firmwareTransferHoldsReadsOff();

private:
    // Plugs one camera with emulator id "k5" and returns its device id, or an empty string if none
    // arrived. It waits, within one 20 s budget, first for the id and then for a non-empty
    // firmware version in the volatile details. The defaults give a K5 on firmware 1.3.0, which
    // the firmwareSupport rows show to be fence-capable.
    QString plugK5(QJsonObject settings = {}, const QString &pid = "407b", const QString &firmware = "1.3.0",
                   const QString &serial = "LK5Q0001");
    // Reaches the camera only through its fencing object's parent, so it yields null for a device
    // without fencing or an unknown id.
    CameraDevice *camera(const QString &id) const;

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
};

void TestCameraFeaturesSystem::initTestCase()
{
    logcapture::install();
    // QStandardPaths test mode stays on for the whole run.
    QStandardPaths::setTestModeEnabled(true);
}

void TestCameraFeaturesSystem::init()
{
    logcapture::clear();
    // Each test starts with an empty thumbnail cache, so any cached file a test finds was written
    // during that test.
    QDir(ThumbnailReader::cacheBase()).removeRecursively();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    // Monitoring starts before the first enumeration; the tests plug their cameras only after init
    // has returned.
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
}

void TestCameraFeaturesSystem::cleanup()
{
    // The controller goes first and the emulator last: the controller was built on a reference to
    // the backend, and the backend on the emulator's socket path.
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestCameraFeaturesSystem::plugK5(QJsonObject settings, const QString &pid, const QString &firmware,
                                         const QString &serial)
{
    QJsonObject cam = cameraDevice("k5", pid, serial, "2");
    // The reported firmware version decides supportsFeature, as the firmwareSupport rows show.
    cam.insert("firmware", QJsonObject{{"version", firmware}});
    // The settings object seeds the emulated camera state: vertices, fence switch, faces and
    // presets.
    cam.insert("settings", settings);
    if (!emu->plug(cam))
        return {};
    QElapsedTimer t;
    t.start();
    // The 20 ms waits keep the event loop running so the controller can process the plug while the
    // test polls.
    while (ctrl->getDeviceIds().isEmpty() && t.elapsed() < 20000)
        QTest::qWait(20);
    // value(0) gives an empty string when no device appeared in time; callers check for that or
    // fail on the next lookup.
    const QString id = ctrl->getDeviceIds().value(0);
    // The firmware version arrives with the details.
    while (!id.isEmpty() && t.elapsed() < 20000
           && ctrl->getVolatileDetails(id).value("fw_info").toMap().value("fw_version").toString().isEmpty())
        QTest::qWait(20);
    return id;
}

CameraDevice *TestCameraFeaturesSystem::camera(const QString &id) const
{
    CameraFencing *f = ctrl->getCameraFencing(id);
    // qobject_cast returns null if the fencing object's parent is not a CameraDevice.
    return f ? qobject_cast<CameraDevice *>(f->parent()) : nullptr;
}

void TestCameraFeaturesSystem::fenceRoundTrip()
{
    const QString id = plugK5();
    QVERIFY(!id.isEmpty());
    CameraFencing *fence = ctrl->getCameraFencing(id);
    QVERIFY(fence);
    QVERIFY(fence->supportsFeature());
    ThreadSpy enabled(fence, &CameraFencing::enabledChanged);
    ThreadSpy left(fence, &CameraFencing::leftWidthCurrentChanged);

    // Off: a dimension change is only remembered (and still signalled).
    const int before = emu->state("k5").value("commands").toInt();
    // 450 is clamped to 300, the value already held, so no signal follows.
    fence->setLeftWidthCurrent(450); // clamped
    QCOMPARE(fence->leftWidthCurrent(), 300);
    QCOMPARE(left.count(), 0); // 300 already
    // 120 is a real change: it is remembered and signalled although the fence is off.
    fence->setLeftWidthCurrent(120);
    QCOMPARE(left.count(), 1);
    QTest::qWait(100);
    // After 100 ms the command counter is unchanged, so nothing went to the camera while the fence
    // was off.
    QCOMPARE(emu->state("k5").value("commands").toInt(), before);

    // On: measurement mode, the four vertices of the rectangle, the switch.
    fence->setEnabled(true);
    QCOMPARE(enabled.count(), 1); // at once, from the cache
    QTRY_VERIFY(emu->state("k5").value("fence_enabled").toBool());
    QJsonObject s = emu->state("k5");
    QCOMPARE(s.value("measurement_mode").toInt(), 1);
    QCOMPARE(s.value("vertex_count").toInt(), 4);
    // The numbers trace back to the values set above. Left width 120 gives x = -120, right width
    // 300 gives x = 300, and y runs from the minimum 1 to the maximum 600. The corners run
    // near-left, near-right, far-right, far-left.
    QCOMPARE(s.value("vertices").toArray(),
             (QJsonArray{point(-120, 1), point(300, 1), point(300, 600), point(-120, 600)}));
    QTRY_COMPARE(fence->debugCurrentVertices().size(), 4);

    // A dimension change while on goes to the camera.
    fence->setDistanceCurrentMinimum(0); // clamped to 1: unchanged, nothing sent
    // Only the y values move: 113 replaces 1 on the near side and 482 replaces 600 on the far
    // side. The x values -120 and 300 stay.
    fence->setDistanceCurrentMinimum(113);
    fence->setDistanceCurrentMaximum(482);
    QTRY_COMPARE(emu->state("k5").value("vertices").toArray(),
                 (QJsonArray{point(-120, 113), point(300, 113), point(300, 482), point(-120, 482)}));

    // Switching off clears the camera's fence switch and its measurement mode. The second
    // enabledChanged carries false.
    fence->setEnabled(false);
    QTRY_VERIFY(!emu->state("k5").value("fence_enabled").toBool());
    QCOMPARE(emu->state("k5").value("measurement_mode").toInt(), 0);
    QCOMPARE(enabled.count(), 2);
    QCOMPARE(enabled.last().at(0).toBool(), false);
}

void TestCameraFeaturesSystem::fenceFromStoredVertices()
{
    // A stored rectangle from x -84 to 61 and y 113 to 482 with the fence on. The fence should
    // read it back as left width 84, right width 61, and distances 113 and 482.
    const QString id = plugK5({{"vertices", QJsonArray{point(-84, 113), point(61, 113), point(61, 482), point(-84, 482)}},
                               {"fence_enabled", true}});
    CameraFencing *fence = ctrl->getCameraFencing(id);
    QVERIFY(fence);
    ThreadSpy right(fence, &CameraFencing::rightWidthCurrentChanged);
    ThreadSpy enabled(fence, &CameraFencing::enabledChanged);
    // The right-width signal marks the end of the read, so the wait below is on that spy.
    fence->initializeFromDevice(); // returns at once; the answer comes by signal
    QVERIFY(right.wait(3000));
    QCOMPARE(right.last().at(0).toInt(), 61);
    QCOMPARE(fence->distanceCurrentMinimum(), 113);
    QCOMPARE(fence->distanceCurrentMaximum(), 482);
    QCOMPARE(fence->leftWidthCurrent(), 84);
    // The left-width maximum follows the stored vertex, so it is 84 rather than a default.
    QCOMPARE(fence->debugCurrentLeftWidthMax(), 84.f);
    QTRY_COMPARE(enabled.count(), 1); // the camera had it on
    QVERIFY(fence->isEnabled());
    QCOMPARE(emu->state("k5").value("measurement_mode").toInt(), 1);

    // Records no room can hold are refused: the fence stays as it was.
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"vertices", QJsonArray{point(-84, 113), point(1e30, 113), point(61, 482), point(-84, 482)}}}}}));
    // The spy is cleared so the wait below sees only the second read.
    right.clear();
    fence->initializeFromDevice();
    QVERIFY(right.wait(3000));
    QCOMPARE(fence->rightWidthCurrent(), 61);
    // The vertex record with x = 1e30 is refused and logged exactly once. The right width keeps
    // its earlier 61.
    QCOMPARE(logcapture::count("Refused 1 vertex records"), 1);
}

void TestCameraFeaturesSystem::enableFailureRollsBack()
{
    const QString id = plugK5();
    CameraFencing *fence = ctrl->getCameraFencing(id);
    ThreadSpy enabled(fence, &CameraFencing::enabledChanged);
    ThreadSpy errors(fence, &CameraFencing::communicationError);
    // The camera refuses every open until the count-0 call below lifts the fault.
    QVERIFY(emu->fault("k5", "refuse_open", {{"count", -1}}));
    fence->setEnabled(true);
    // Two emissions are expected: true at once from the cache, then false when the failed write
    // rolls the switch back.
    QTRY_COMPARE(enabled.count(), 2);
    QCOMPARE(enabled.at(0).at(0).toBool(), true);
    QCOMPARE(enabled.at(1).at(0).toBool(), false);
    QVERIFY(!fence->isEnabled());
    QStringList messages;
    for (const auto &e : errors)
        messages << e.at(0).toString();
    // Both the enable and the vertex write report their own failure on communicationError.
    QVERIFY2(messages.contains("Failed to enable fence"), qPrintable(messages.join("; ")));
    QVERIFY(messages.contains("Failed to set fence vertices"));
    QVERIFY(emu->fault("k5", "refuse_open", {{"count", 0}}));
    // The camera never ended up with the fence on.
    QVERIFY(!emu->state("k5").value("fence_enabled").toBool());
}

void TestCameraFeaturesSystem::firmwareSupport_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<bool>("supported");
    // Support depends on both product id and firmware. A K5 passes at 1.2.0 but not at 1.1.9, and
    // a K4 fails even at 1.3.0.
    QTest::newRow("K5 1.2.0") << "407c" << "1.2.0" << true;
    QTest::newRow("K5 1.1.9") << "407b" << "1.1.9" << false;
    QTest::newRow("T3 camera 1.3.0") << "4079" << "1.3.0" << true;
    QTest::newRow("K4 1.3.0") << "4068" << "1.3.0" << false;
}

void TestCameraFeaturesSystem::firmwareSupport()
{
    QFETCH(QString, pid);
    QFETCH(QString, firmware);
    QFETCH(bool, supported);
    // Every row uses the same emulator id and serial; only the product id and firmware change.
    const QString id = plugK5({}, pid, firmware);
    CameraFencing *fence = ctrl->getCameraFencing(id);
    QVERIFY(fence);
    QCOMPARE(fence->supportsFeature(), supported);
}

void TestCameraFeaturesSystem::firmwareSupportCache()
{
    const QString id = plugK5();
    CameraFencing *fence = ctrl->getCameraFencing(id);
    // The first call runs the firmware check and logs it. The log is cleared so the counts below
    // cover only later calls.
    QVERIFY(fence->supportsFeature()); // the answer for this version is cached from now on
    logcapture::clear();
    QVERIFY(fence->supportsFeature());
    QCOMPARE(logcapture::count("Camera Fencing: Checking firmware support"), 0);
    fence->invalidateFirmwareCache();
    QVERIFY(fence->supportsFeature());
    QVERIFY(fence->supportsFeature());
    // After invalidation, two calls make exactly one new check: the first refills the cache.
    QCOMPARE(logcapture::count("Camera Fencing: Checking firmware support"), 1);
}

void TestCameraFeaturesSystem::peopleCountFollowsFence()
{
    // Five faces, two of them inside the fence.
    const QString id = plugK5({{"faces", faces({true, false, true, false, false})}});
    CameraFencing *fence = ctrl->getCameraFencing(id);
    ThreadSpy count(ctrl.get(), &DeviceController::peopleCountChanged);
    ctrl->getPeopleCount(id);
    QVERIFY(count.wait(3000));
    QCOMPARE(count.last().at(1).toInt(), 5); // everybody
    fence->setEnabled(true);
    // There is no wait after the switch; the count must still see the fence on because both
    // requests run in order on the worker.
    ctrl->getPeopleCount(id); // queued behind the switch on the camera's worker
    QVERIFY(count.wait(3000));
    QCOMPARE(count.last().at(1).toInt(), 2); // inside the fence
    // With the fence on, all three new faces are inside, so the count is 3.
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"faces", faces({true, true, true})}}}}));
    ctrl->getPeopleCount(id);
    QVERIFY(count.wait(3000));
    QCOMPARE(count.last().at(1).toInt(), 3);
}

void TestCameraFeaturesSystem::facePolling()
{
    const QString id = plugK5({{"fence_enabled", true}, {"faces", faces({true, false, true, true})}});
    CameraFencing *fence = ctrl->getCameraFencing(id);
    ThreadSpy updated(fence, &CameraFencing::facesUpdated);
    fence->startFacePolling();
    QVERIFY(updated.wait(3000));
    const QVariantList first = updated.last().at(0).toList();
    QCOMPARE(first.size(), 4); // two batches: 0..2 and 3
    for (int i = 0; i < 4; ++i)
        QCOMPARE(first.at(i).toMap().value("index").toInt(), i);
    QCOMPARE(first.at(1).toMap().value("insideFence").toBool(), false);
    // The fourth face has x = 100 * (3 + 1) = 400, and the bbox reports it divided by 3840.
    QCOMPARE(first.at(3).toMap().value("bbox").toMap().value("x").toDouble(), 400 / 3840.0);
    QCOMPARE(fence->getFaceCount(), 4);
    // Asking from index 3 yields only the last of the four faces.
    QCOMPARE(fence->getFacePositions(3, 4).size(), 1);

    // Same scene over several passes (150 ms apart here): nothing new.
    QTest::qWait(600);
    // After 600 ms there is still one emission, because unchanged scenes are not re-emitted.
    QCOMPARE(updated.count(), 1);
    // A second start while active does not poll again.
    logcapture::clear();
    fence->startFacePolling();
    // The second start is skipped and logs this line once.
    QTRY_COMPARE(logcapture::count("Face polling already active, skipping restart"), 1);

    // People move: one emission per change.
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"faces", faces({false, false})}}}}));
    QVERIFY(updated.wait(3000));
    // The two new faces give the second emission.
    QCOMPARE(updated.last().at(0).toList().size(), 2);
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"faces", QJsonArray{}}}}}));
    QVERIFY(updated.wait(3000));
    QVERIFY(updated.last().at(0).toList().isEmpty());
    QTest::qWait(400);
    // The empty scene made the third emission, and 400 ms of unchanged passes add none.
    QCOMPARE(updated.count(), 3);

    // Faces with positions no room has are dropped, the others kept.
    QJsonArray odd = faces({true, true});
    // Only the second face gets an ox of 1e30; the first stays valid.
    QJsonObject bad = odd.at(1).toObject();
    bad.insert("ox", 1e30);
    odd.replace(1, bad);
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"faces", odd}}}}));
    QVERIFY(updated.wait(3000));
    // The bad face is dropped and the good one kept, making the fourth emission.
    QCOMPARE(updated.last().at(0).toList().size(), 1);

    fence->stopFacePolling();
    // Stopping emits a fifth, empty list right away, so listeners clear their faces.
    QCOMPARE(updated.count(), 5);
    QVERIFY(updated.last().at(0).toList().isEmpty());
    QVERIFY(!fence->isFacePollingActive());
    QTest::qWait(400);
    // No further emission follows once polling is stopped.
    QCOMPARE(updated.count(), 5);

    // A stop that arrives while the start still reads the switch wins.
    logcapture::clear();
    fence->startFacePolling();
    fence->stopFacePolling();
    // The stop issued right after the start cancels it while the start still reads the fence
    // switch.
    QTRY_COMPARE_WITH_TIMEOUT(logcapture::count("Face polling start dropped: stopped meanwhile"), 1, 5000);
    QVERIFY(!fence->isFacePollingActive());
    QTest::qWait(4 * zmd::scaledMs(CameraFencing::kPollIntervalMs));
    // Four scaled poll periods pass without any emission, so no pass ran.
    QCOMPARE(updated.count(), 5);
}

void TestCameraFeaturesSystem::overlayAndService()
{
    const QString id = plugK5({{"faces", faces({true, true})}});
    CameraFencing *fence = ctrl->getCameraFencing(id);
    ThreadSpy overlay(fence, &CameraFencing::overlayEnabledChanged);
    ThreadSpy updated(fence, &CameraFencing::facesUpdated);
    // Fence off: the overlay switch starts nothing.
    fence->setOverlayEnabled(true);
    // Setting the overlay to true again does not signal, so the count stays at 1.
    fence->setOverlayEnabled(true);
    QCOMPARE(overlay.count(), 1);
    // With the fence off, the overlay only logs; no face pass runs during the 300 ms wait.
    QTRY_COMPARE(logcapture::count("Face polling requested but fencing is not enabled"), 1);
    QTest::qWait(300);
    QCOMPARE(updated.count(), 0);
    fence->setOverlayEnabled(false);
    QCOMPARE(overlay.count(), 2);

    // The service starts the same polling while holding the camera's lock.
    QVERIFY(emu->fault("k5", "set", {{"settings", QJsonObject{{"fence_enabled", true}}}}));
    // The service manager is looked up by the camera's own id, not by the controller's device id.
    DeviceServiceManager *services = ServiceCoordinator::instance().getServiceManager(camera(id)->id());
    QVERIFY(services);
    IDeviceService *polling = services->service("facePolling");
    QVERIFY(polling);
    QVERIFY(services->service("thumbnail"));
    // The facePolling service starts the same polling as startFacePolling, with the fence now on
    // in the emulator.
    QVERIFY(polling->start());
    QVERIFY(polling->isRunning());
    QVERIFY(updated.wait(3000));
    QCOMPARE(updated.last().at(0).toList().size(), 2);
    // stop(true) leaves the service Stopped and ends with an empty face list, just as
    // stopFacePolling does.
    polling->stop(true);
    QCOMPARE(polling->status(), IDeviceService::ServiceStatus::Stopped);
    QVERIFY(updated.last().at(0).toList().isEmpty());
}

void TestCameraFeaturesSystem::thumbnailDownloadAndCache()
{
    // The serial comes from the device: it names one folder inside the cache, never a path.
    const QString id = plugK5({{"presets", QJsonArray{QJsonObject{{"pan", 0}}, QJsonObject{}, QJsonObject{}}}},
                              "407b", "1.3.0", "../K5/x");
    // Three presets, but only preset 0 holds data.
    QVERIFY(!id.isEmpty());
    ThreadSpy ready(ctrl.get(), &DeviceController::snapshotReady);
    ctrl->presetDownload(id, 0);
    QVERIFY(ready.wait(5000));
    QCOMPARE(ready.last().at(1).toInt(), 0);
    const QImage image = ctrl->getThumbnail(id, 0);
    QVERIFY(!image.isNull());
    const QByteArray jpeg = ctrl->getThumbnailFile(id, 0);
    // A JPEG starts with the FF D8 marker and ends with FF D9.
    QVERIFY(jpeg.startsWith("\xFF\xD8") && jpeg.endsWith("\xFF\xD9"));
    const QString cached = ThumbnailReader::cacheBase() + "/%2E%2E%2FK5%2Fx/thumbpreset_0.jpg";
    QFile file(cached);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(cached));
    QCOMPARE(file.readAll(), jpeg);
    // The cache base holds exactly one entry: the encoded folder, and nothing written by following
    // the "..".
    QCOMPARE(QDir(ThumbnailReader::cacheBase()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"%2E%2E%2FK5%2Fx"});

    // Out of range: refused, null.
    QVERIFY(ctrl->getThumbnail(id, 3).isNull());
    // Index 3 is past the three presets, and -1 is refused before any cache lookup.
    QVERIFY(!ctrl->loadThumbnailFromCache(id, -1));

    // From the cache, by a camera that has not downloaded it.
    ctrl.reset();
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->getDeviceIds().size(), 1, 20000);
    ThreadSpy again(ctrl.get(), &DeviceController::snapshotReady);
    // The new controller holds no image in memory until the cache load's snapshotReady has come.
    QVERIFY(ctrl->getThumbnail(id, 0).isNull());
    QVERIFY(ctrl->loadThumbnailFromCache(id, 0));
    QVERIFY(again.wait(3000));
    QCOMPARE(ctrl->getThumbnail(id, 0), image);
    // Preset 1 was never downloaded, so no file exists for it.
    QVERIFY(!ctrl->loadThumbnailFromCache(id, 1)); // never cached
}

// Qt's image loader asks for thumbnails on its own thread while the camera is unplugged and
// plugged again: the device maps are read under the controller's lock (the sanitizer builds
// see a race or a freed camera otherwise).
void TestCameraFeaturesSystem::thumbnailReadWhileCameraComesAndGoes()
{
    const QString id = plugK5();
    QVERIFY(!id.isEmpty());
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // A plain std::thread with no Qt event loop calls getThumbnail every 200 µs, racing the unplug
    // and replug rounds.
    std::thread reader([&] {
        while (!stop) {
            (void)ctrl->getThumbnail(id, 0);
            ++reads;
            QThread::usleep(200);
        }
    });
    for (int round = 0; round < 3; ++round) {
        QVERIFY(emu->unplug("k5"));
        QTRY_VERIFY_WITH_TIMEOUT(ctrl->getDeviceIds().isEmpty(), 10000);
        // Each replug must bring the camera back under the same id, or the reader's calls would
        // name a device that no longer exists.
        QCOMPARE(plugK5(), id);
    }
    stop = true;
    // The reader is joined before the lambda's captured stop and reads go out of scope.
    reader.join();
    // At least one read must have run during the rounds.
    QVERIFY(reads > 0);
}

void TestCameraFeaturesSystem::missingPresetDropsCachedCopy()
{
    // A separate serial gives this test its own cache folder for the planted stale file.
    const QString id = plugK5({}, "407b", "1.3.0", "LK5M0001");
    const QString dir = ThumbnailReader::cacheBase() + "/LK5M0001";
    QVERIFY(QDir().mkpath(dir));
    QFile stale(dir + "/thumbpreset_2.jpg");
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("old snapshot bytes");
    stale.close();
    ThreadSpy failed(ctrl.get(), &DeviceController::thumbnailDownloadFailed);
    // Preset 2 does not exist on this camera, so the download fails.
    ctrl->presetDownload(id, 2);
    QVERIFY(failed.wait(3000));
    QCOMPARE(failed.last().at(1).toInt(), 2);
    // The third argument is true for this missing-preset case and false for the broken transfers
    // below.
    QCOMPARE(failed.last().at(2).toBool(), true);
    QCOMPARE(failed.count(), 1);
    // The stale cached copy of preset 2 has been deleted.
    QVERIFY(!QFile::exists(stale.fileName()));
}

void TestCameraFeaturesSystem::brokenTransfers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("logLine");
    // Each row names an emulator fault, its options and the one log line the failure must produce.
    QTest::newRow("no answer") << "thumb_no_answer" << QJsonObject{} << "Thumbnail download: Empty response received";
    // The answer's payload is always 56 bytes: a missing size reads as 0.
    QTest::newRow("short answer") << "thumb_short_answer" << QJsonObject{}
                                  << "Thumbnail download: Failed to set File Name";
    QTest::newRow("corrupted markers") << "thumb_corrupt_jpeg" << QJsonObject{}
                                       << "Corrupted JPEG data detected (invalid markers), skipping processing";
    QTest::newRow("stalled") << "thumb_stall" << QJsonObject{{"after_reports", 1}}
                             << "aborting thumbnail download";
    // 0xFFFFFFF0 is 4294967280 in decimal, the size quoted in the expected log line.
    QTest::newRow("oversized size field") << "thumb_oversize" << QJsonObject{{"size", double(0xFFFFFFF0u)}}
                                          << "refusing a file of 4294967280 bytes";
}

void TestCameraFeaturesSystem::brokenTransfers()
{
    QFETCH(QString, fault);
    QFETCH(QJsonObject, options);
    QFETCH(QString, logLine);
    // Serial LK5B0001 fixes the cache path checked below.
    const QString id = plugK5({{"presets", QJsonArray{QJsonObject{{"pan", 0}}}}}, "407b", "1.3.0", "LK5B0001");
    ThreadSpy ready(ctrl.get(), &DeviceController::snapshotReady);
    ThreadSpy failed(ctrl.get(), &DeviceController::thumbnailDownloadFailed);
    QVERIFY(emu->fault("k5", fault, options));
    ctrl->presetDownload(id, 0);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 20000);
    // The failure is reported with false, unlike the missing-preset case.
    QCOMPARE(failed.last().at(2).toBool(), false);
    QTRY_COMPARE(logcapture::count(logLine), 1);
    QCOMPARE(ready.count(), 0);
    QVERIFY(ctrl->getThumbnail(id, 0).isNull());
    // No partial file is left in the cache after a failed transfer.
    QVERIFY(!QFile::exists(ThumbnailReader::cacheBase() + "/LK5B0001/thumbpreset_0.jpg"));
    // The reader is still there for the next download, once the stalled file's last report has
    // come (the emulator gives no sign of it: a short settle remains here).
    QTest::qWait(300);
    ctrl->presetDownload(id, 0);
    QVERIFY(ready.wait(5000));
    // The second download must succeed, so the reader recovered and the fault no longer applies.
    QVERIFY(!ctrl->getThumbnail(id, 0).isNull());
}

void TestCameraFeaturesSystem::firmwareTransferHoldsReadsOff_data()
{
    QTest::addColumn<QString>("end");
    // The three ends: a checksum the camera rejects, a user stop before the send, and a full
    // install.
    QTest::newRow("checksum rejected") << "rejected";
    QTest::newRow("stopped before the send") << "stopped";
    QTest::newRow("installed") << "installed";
}

void TestCameraFeaturesSystem::firmwareTransferHoldsReadsOff()
{
    QFETCH(QString, end);
    // Fence on with one face and a preset, so face polling and thumbnails are both active when the
    // update starts.
    const QString id = plugK5({{"fence_enabled", true}, {"faces", faces({true})},
                               {"presets", QJsonArray{QJsonObject{{"pan", 0}}}}});
    CameraDevice *cam = camera(id);
    QVERIFY(cam);
    CameraFencing *fence = cam->getCameraFencing();
    ThreadSpy updated(fence, &CameraFencing::facesUpdated);
    ThreadSpy failed(ctrl.get(), &DeviceController::thumbnailDownloadFailed);
    ThreadSpy ready(ctrl.get(), &DeviceController::snapshotReady);
    fence->startFacePolling();
    QVERIFY(updated.wait(3000));

    QTemporaryDir dir;
    const QString image = dir.filePath("cam.bin");
    {
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The update image is 40 * 1024 + 3 = 40963 bytes of 0x5a.
        f.write(QByteArray(40 * 1024 + 3, '\x5a'));
    }
    // Only the rejected row corrupts the CRC, and it does so before the start.
    if (end == QLatin1String("rejected"))
        QVERIFY(emu->fault("k5", "corrupt_crc"));

    // The start, as the camera updater and the bar's camera step run it on the worker.
    QVERIFY(cam->runOnHidPoolAndWait([cam, image] { return cam->startFwUpgrade_blocking(image); }));
    // The start stops face polling and thumbnail operations exactly once each.
    QCOMPARE(logcapture::count("Stopping face polling for firmware update"), 1);
    QCOMPARE(logcapture::count("Stopping thumbnail operations for firmware update"), 1);
    QTRY_VERIFY(!fence->isFacePollingActive());
    QTRY_VERIFY(updated.last().at(0).toList().isEmpty());
    // Until the transfer ends nothing else reaches the camera: no face pass in several poll
    // periods, and a preset download is refused without a command.
    const int before = emu->state("k5").value("commands").toInt();
    // The preset download is refused while the transfer is open and fails without sending a
    // command.
    ctrl->presetDownload(id, 0);
    QVERIFY(failed.wait(3000));
    QTest::qWait(4 * zmd::scaledMs(CameraFencing::kPollIntervalMs));
    QCOMPARE(emu->state("k5").value("commands").toInt(), before);
    // The camera is still receiving the image after four scaled poll periods.
    QCOMPARE(emu->state("k5").value("fw_update").toObject().value("phase").toString(), QStringLiteral("receiving"));

    if (end == QLatin1String("stopped")) {
        // The stop goes through the controller rather than the camera's worker.
        ctrl->abortFwUpgrade(id, QStringLiteral("Firmware update stopped by user"));
    } else {
        const bool ok = cam->runOnHidPoolAndWait([cam] { return cam->sendFwUpgrade_blocking(); });
        // sendFwUpgrade_blocking returns true only for the installed row; the rejected checksum
        // makes it fail.
        QCOMPARE(ok, end == QLatin1String("installed"));
        // The upload and the install took the channel alone: the start's answer aside, only
        // the confirm went out as a command.
        QCOMPARE(emu->state("k5").value("commands").toInt(), before + 1);
    }
    if (end == QLatin1String("installed")) {
        // The camera restarts into the new image.
        QCOMPARE(emu->state("k5").value("fw_update").toObject().value("updates").toInt(), 1);
        // An installed image restarts the camera once. The test ends here because no polling or
        // download resumes on the old device object.
        QCOMPARE(emu->state("k5").value("restarts").toInt(), 1);
        return;
    }
    // After a rejected or stopped transfer, face polling resumes on its own.
    QVERIFY(updated.wait(3000)); // polling is back
    QCOMPARE(updated.last().at(0).toList().size(), 1);
    ctrl->presetDownload(id, 0);
    // Preset downloads work again once the transfer has ended.
    QVERIFY(ready.wait(5000));
}

QTEST_MAIN(TestCameraFeaturesSystem)
#include "test_camerafeatures_system.moc"

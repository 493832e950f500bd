// The view models against the emulator: the device list, selection, polling, settings round
// trips, every camera state with the generated picture, the tray, the firmware stall watch and
// the GUI thread's longest stall while devices are slow or gone.

#include "support/emulator.h"
#include "support/logcapture.h"
#include "../shell-log/isolatedprofile.h"

#include "shell/appsettingsmanager.h"

#include "devices/camera/cameradevice.h"
#include "devices/servicecoordinator.h"
#include "usb/os/virtual/virtualbackend.h"
#include "viewmodels/devicelistmodel.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/videosource.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QVideoSink>
#include <QWindow>

#include <atomic>

namespace {
// Where the camera's image-settings defaults were written from.
std::atomic<bool> g_defaultsSeen{false};
std::atomic<bool> g_defaultsOnGuiThread{false};
QtMessageHandler g_nextHandler = nullptr;

void watchDefaults(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (msg.contains(QLatin1String("Setting UVC image settings to default."))) {
        g_defaultsOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        g_defaultsSeen = true;
    }
    g_nextHandler(type, ctx, msg);
}

QJsonObject sonra(const QString &model, const QString &id, const QString &port)
{
    return {{"model", model}, {"id", id}, {"serial", "SB" + id.toUpper()}, {"port_chain", port},
            {"controller", "pci-0000:00:14.0"}};
}

using CS = DeviceViewModel::CameraState;

// Measures the longest gap between two turns of the event loop.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setInterval(2);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 gap = m_clock.restart();
            if (gap > 40 && qEnvironmentVariableIsSet("ZVX_STALL_TRACE"))
                qWarning() << "stall" << gap << "ms";
            m_max = std::max(m_max, gap);
        });
        m_clock.start();
        m_timer.start();
    }
    qint64 longestMs() const { return m_max; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_max = 0;
};
} // namespace

class TestViewModelsSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void listModelFollowsTheController();
    void listModelKeepsOneRowPerId();
    void selectCameraMirrorsDeviceAndRenders();
    void barWithoutCamera();
    void refusedSettingShowsWhatTheCameraHolds();
    void barCameraHalfGoes();
    void barSettingsRoundTrip();
    void barFeaturesByFirmware_data();
    void barFeaturesByFirmware();
    void pollingFollowsSettingAndFocus();
    void cameraStateTransitions();
    void cameraThatNeverShowsUp();
    void trayMinimiseAndRestore();
    void firmwareStall();
    void delayedActionsSkipDeselectedDevice();
    void guiThreadNeverWaitsForDevices();
    void imageDefaultsRunOffTheGuiThread();
    void snapshotsAndFaceOverlay();

private:
    QString plug(const QJsonObject &device);
    QList<int> recordStates();

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    std::unique_ptr<SimulatedVideoBackend> video;
    std::unique_ptr<AppSettingsManager> settings;
    std::unique_ptr<DeviceViewModel> vm;
    std::unique_ptr<QVideoSink> sink;
    QList<int> states;
    int frames = 0;
};

void TestViewModelsSystem::cleanupTestCase()
{
    ServiceCoordinator::instance().shutdown();
}

void TestViewModelsSystem::initTestCase()
{
    logcapture::install();
    g_nextHandler = qInstallMessageHandler(watchDefaults);
    QLoggingCategory::setFilterRules("*.debug=true\nqt.*.debug=false");
}

void TestViewModelsSystem::init()
{
    logcapture::clear();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    video.reset(static_cast<SimulatedVideoBackend *>(makeVideoBackend(ctrl.get(), true, nullptr)));
    settings = std::make_unique<AppSettingsManager>();
    settings->setPollingEnabled(true);
    vm = std::make_unique<DeviceViewModel>(ctrl.get(), settings.get(), video.get());
    sink = std::make_unique<QVideoSink>();
    frames = 0;
    connect(sink.get(), &QVideoSink::videoFrameChanged, this, [this] { ++frames; });
    vm->setCaptureOutput(sink.get());
    states.clear();
    connect(vm.get(), &DeviceViewModel::cameraStateChanged, this, [this] { states << vm->cameraState(); });
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
}

void TestViewModelsSystem::cleanup()
{
    if (QTest::currentTestFailed() && qEnvironmentVariableIsSet("ZVX_DUMP_LOG"))
        for (const QString &l : logcapture::captured())
            fprintf(stderr, "LOG: %s\n", qPrintable(l));
    vm.reset();
    settings.reset();
    sink.reset();
    video.reset();
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestViewModelsSystem::plug(const QJsonObject &device)
{
    const QStringList before = ctrl->getDeviceIds();
    if (!emu->plug(device))
        return {};
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000) {
        for (const QString &id : ctrl->getDeviceIds())
            if (!before.contains(id))
                return QTest::qWait(100), id;
        QTest::qWait(10);
    }
    return {};
}

void TestViewModelsSystem::listModelFollowsTheController()
{
    DeviceListModel model(ctrl.get());
    QCOMPARE(model.roleNames().size(), 3);
    QCOMPARE(model.roleNames().value(DeviceListModel::HardwareId), QByteArray("HardwareId"));
    QCOMPARE(model.roleNames().value(DeviceListModel::FriendlyName), QByteArray("FriendlyName"));
    QCOMPARE(model.roleNames().value(DeviceListModel::SerialNumber), QByteArray("SerialNumber"));
    QCOMPARE(int(DeviceListModel::DummyRole), 257);

    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!cam.isEmpty() && !bar.isEmpty());
    QTRY_COMPARE(model.rowCount(), 2);
    QCOMPARE(model.rowCount(model.index(0)), 0);
    QCOMPARE(model.data(model.index(0), DeviceListModel::HardwareId).toString(), cam);
    QCOMPARE(model.data(model.index(0), DeviceListModel::FriendlyName).toString(), QString("Lumo K4"));
    QCOMPARE(model.data(model.index(0), DeviceListModel::SerialNumber).toString(), QString("lk4a0012"));
    QCOMPARE(model.data(model.index(1), DeviceListModel::HardwareId).toString(), bar);
    QVERIFY(!model.data(model.index(0), DeviceListModel::DummyRole).isValid());
    QVERIFY(!model.data(model.index(2), DeviceListModel::HardwareId).isValid());

    // A details change refreshes the device's row, on the next turn of the event loop.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    emit ctrl->deviceDetailsChanged(bar);
    QCOMPARE(changed.count(), 0);
    QTRY_VERIFY(!changed.isEmpty());
    QCOMPARE(changed.last().at(0).toModelIndex().row(), 1);

    QVERIFY(emu->unplug("cam1"));
    QTRY_COMPARE(model.rowCount(), 1);
    QCOMPARE(model.data(model.index(0), DeviceListModel::HardwareId).toString(), bar);
}

void TestViewModelsSystem::listModelKeepsOneRowPerId()
{
    DeviceListModel model(ctrl.get());
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    emit ctrl->deviceAdded("a");
    emit ctrl->deviceAdded("b");
    emit ctrl->deviceAdded("a");
    QCOMPARE(model.rowCount(), 0); // queued
    QTRY_COMPARE(inserted.count(), 2);
    QTest::qWait(50);
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(model.data(model.index(1), DeviceListModel::HardwareId).toString(), QString("b"));
    QCOMPARE(model.rowCount(), 2);

    // Unknown ids change nothing; a known one goes.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    emit ctrl->deviceDetailsChanged("nobody");
    emit ctrl->deviceRemoved("nobody", "x");
    emit ctrl->deviceRemoved("a", "A");
    QTRY_COMPARE(model.rowCount(), 1);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(model.data(model.index(0), DeviceListModel::HardwareId).toString(), QString("b"));
}

void TestViewModelsSystem::selectCameraMirrorsDeviceAndRenders()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    QSignalSpy idChanged(vm.get(), &DeviceViewModel::idChanged);
    vm->selectDevice(cam, false);
    QCOMPARE(vm->id(), cam);
    QCOMPARE(idChanged.count(), 1);
    QCOMPARE(vm->type(), zmd::DeviceType::Camera);
    QCOMPARE(vm->friendlyName(), QString("Lumo K4"));
    QCOMPARE(vm->serialNumber(), QString("LK4A0012"));
    QVERIFY(vm->usbDeviceId().startsWith("3f5b:4068-"));
    QVERIFY(vm->caps().contains("uvc"));
    QCOMPARE(vm->usbStandard(), 0);
    QVERIFY(!vm->uvcPath().isEmpty());
    QVERIFY(!vm->dot1xUnsupportedDevice());
    QVERIFY(!vm->supports802_1x());

    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    QCOMPARE(states, (QList<int>{CS::Initializing, CS::Active, CS::Rendering}));

    // The reads of the selection and the first polls fill the feature values and settings.
    QTRY_VERIFY(vm->ePtzAutoFraming() >= 0);
    QTRY_VERIFY(vm->ePtzHMirroring() >= 0 && vm->ePtzRotate180() >= 0);
    QTRY_VERIFY(vm->maxMaxZoom() > 0);
    QTRY_VERIFY(vm->uvcSettings()->contains("zoom_abs"));
    QVERIFY(vm->uvcSettings()->contains("zoom_abs_range__max"));
    QTRY_VERIFY(vm->ucProfile() >= 0);
    QTRY_VERIFY(vm->info().value("fwv1").toString() == "1.1.4");

    // A setter goes to the device, the property follows the device's answer.
    const int mirrored = vm->ePtzHMirroring() == 1 ? 0 : 1;
    vm->setEPtzHMirroring(mirrored);
    QTRY_COMPARE(vm->ePtzHMirroring(), mirrored);

    // Selecting again without force changes nothing; with force everything is rebuilt.
    states.clear();
    vm->selectDevice(cam, false);
    QCOMPARE(idChanged.count(), 1);
    QVERIFY(states.isEmpty());
    vm->selectDevice(cam, true);
    QCOMPARE(idChanged.count(), 2);
    QCOMPARE(vm->ePtzAutoFraming(), -1);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    QCOMPARE(states, (QList<int>{CS::Initializing, CS::Active, CS::Rendering}));
    QTRY_VERIFY(vm->ePtzAutoFraming() >= 0);

    // An empty id: nothing selected, no picture.
    vm->selectDevice(QString(), false);
    QCOMPARE(vm->cameraState(), CS::NoDevice);
    QCOMPARE(vm->friendlyName(), QString());
    const int seen = frames;
    QTest::qWait(150);
    QCOMPARE(frames, seen);
}

void TestViewModelsSystem::barWithoutCamera()
{
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!bar.isEmpty());
    vm->selectDevice(bar, false);
    QCOMPARE(vm->type(), zmd::DeviceType::Bar);
    QVERIFY(vm->uvcPath().isEmpty());
    QVERIFY(vm->dot1xUnsupportedDevice());
    QTest::qWait(150);
    QCOMPARE(states, (QList<int>{CS::Initializing, CS::NoDevice}));
    // Past the first poll: the UVC settings are never asked for.
    QTest::qWait(1200);
    QCOMPARE(logcapture::count("getUvcSettings"), 0);
    QVERIFY(vm->uvcSettings()->keys().isEmpty());
}

// A camera that answers a change with a refusing status keeps its value: the view shows that
// value, and the next orientation change starts from it.
void TestViewModelsSystem::refusedSettingShowsWhatTheCameraHolds()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    vm->selectDevice(cam, false);
    QTRY_VERIFY(vm->ePtzHMirroring() >= 0 && vm->ePtzRotate180() >= 0);
    const int mirror = vm->ePtzHMirroring();
    const int rotate = vm->ePtzRotate180();
    const int code = emu->state("cam1").value("orientation").toInt();

    QSignalSpy readBack(ctrl.get(), &DeviceController::ePtzMirroringChanged);
    QVERIFY(emu->fault("cam1", "nack"));
    vm->setEPtzRotate180(rotate ? 0 : 1);
    QTRY_VERIFY_WITH_TIMEOUT(readBack.count() >= 1, 5000);
    QCOMPARE(vm->ePtzRotate180(), rotate);
    QCOMPARE(emu->state("cam1").value("orientation").toInt(), code);

    vm->setEPtzHMirroring(mirror ? 0 : 1);
    QTRY_COMPARE_WITH_TIMEOUT(vm->ePtzHMirroring(), mirror ? 0 : 1, 5000);
    QCOMPARE(emu->state("cam1").value("rotated").toBool(), rotate == 1);
    QCOMPARE(vm->ePtzRotate180(), rotate);
}

// The camera half of a selected video bar is unplugged: no picture state, count or faces stay
// on the camera that went.
void TestViewModelsSystem::barCameraHalfGoes()
{
    QJsonObject camera = cameraDevice("t3cam", "4079", "SBT3", "3.1");
    camera.insert("product", "Zorvi Sonra T3 Camera");
    camera.insert("settings", QJsonObject{{"fence_enabled", true}});
    QVERIFY(emu->plug(camera));
    const QString bar = plug(sonra("sonra-t3-audio", "t3", "3.2"));
    QVERIFY(!bar.isEmpty());
    vm->selectDevice(bar, false);
    QTRY_VERIFY_WITH_TIMEOUT(!vm->uvcPath().isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(vm->cameraState(), CS::Rendering, 10000);
    vm->queryPeopleCount();
    QTRY_VERIFY_WITH_TIMEOUT(vm->peopleCount() >= 0, 5000);

    QVERIFY(emu->unplug("t3cam"));
    QTRY_VERIFY_WITH_TIMEOUT(vm->uvcPath().isEmpty(), 10000);
    QCOMPARE(vm->id(), bar);
    QCOMPARE(vm->cameraState(), CS::NoDevice);
    QVERIFY(vm->peopleCount() < 0);
    QVERIFY(vm->detectedFaces().isEmpty());
    const int seen = frames;
    QTest::qWait(300);
    QCOMPARE(frames, seen);
}

void TestViewModelsSystem::barSettingsRoundTrip()
{
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!bar.isEmpty());
    vm->selectDevice(bar, false);
    QTRY_VERIFY_WITH_TIMEOUT(vm->hidSettingsInitialized(), 20000);
    QQmlPropertyMap *map = vm->hidSettings();
    QCOMPARE(map->value("network__ip").toString(), QString("192.168.10.57"));
    // The bar's "not set" address reads as 0.0.0.0.
    QCOMPARE(map->value("network__sec_dns").toString(), QString("0.0.0.0"));
    QCOMPARE(map->value("supports_network_settings").toBool(), true);
    QVERIFY(vm->getRawHidSettingsJson().contains("\"network__ip\": \"192.168.10.57\""));

    const auto emulated = [this](const char *section, const char *key) {
        return emu->state("t1").value("settings").toObject().value(section).toObject().value(key);
    };

    // A value written through the map as QML does: pending until the bar answers.
    QSignalSpy pending(vm.get(), &DeviceViewModel::hidSettingsWritePendingChanged);
    QVERIFY(map->setProperty("network__hostname", "room-42"));
    QCOMPARE(vm->hidSettingsWritePending(), true);
    QTRY_COMPARE(emulated("network", "hostname").toString(), QString("room-42"));
    QTRY_COMPARE(vm->hidSettingsWritePending(), false);
    QCOMPARE(map->value("network__hostname").toString(), QString("room-42"));

    // Remote control is switched off with the last of SSH and Telnet.
    vm->setHidSettingsValues({{"network__ssh", true}, {"control__enabled", true}});
    QTRY_COMPARE(emulated("control", "enabled").toBool(), true);
    QTRY_COMPARE(vm->hidSettingsWritePending(), false);
    QCOMPARE(map->value("network__telnet").toBool(), false);
    QVERIFY(map->setProperty("network__ssh", false));
    QCOMPARE(map->value("control__enabled").toBool(), false);
    QTRY_COMPARE(emulated("network", "ssh").toBool(), false);
    QCOMPARE(emulated("control", "enabled").toBool(), false);
    QTRY_COMPARE(vm->hidSettingsWritePending(), false);

    // The next poll re-reads the document and keeps the written values.
    QSignalSpy refreshed(vm.get(), &DeviceViewModel::hidSettingsChanged);
    QTRY_VERIFY_WITH_TIMEOUT(refreshed.count() >= 1, 6000);
    QCOMPARE(map->value("network__hostname").toString(), QString("room-42"));
    QVERIFY(logcapture::count("room-42") > 0);

    // A password set from the window reaches the bar, never the log.
    QVERIFY(map->setProperty("control__password", "s3cret-pw"));
    QTRY_COMPARE(emulated("control", "password").toString(), QString("s3cret-pw"));
    QTRY_VERIFY_WITH_TIMEOUT(logcapture::count("Updated HID settings") >= 2, 6000);
    QCOMPARE(logcapture::count("s3cret-pw"), 0);
    QVERIFY(logcapture::count("[REDACTED]") > 0);
}

void TestViewModelsSystem::barFeaturesByFirmware_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<bool>("dot1x");
    QTest::addColumn<bool>("enhancedAudio");
    QTest::newRow("T1 below both") << "sonra-t1" << "1.6.4" << false << false;
    QTest::newRow("T3 at 802.1x") << "sonra-t3-audio" << "1.7.0" << true << false;
    QTest::newRow("T3 at enhanced audio") << "sonra-t3-audio" << "1.9.0" << true << true;
}

void TestViewModelsSystem::barFeaturesByFirmware()
{
    QFETCH(QString, model);
    QFETCH(QString, firmware);
    QFETCH(bool, dot1x);
    QFETCH(bool, enhancedAudio);
    QJsonObject device = sonra(model, "b", "4");
    device.insert("fw_version", firmware);
    const QString bar = plug(device);
    QVERIFY(!bar.isEmpty());
    vm->selectDevice(bar, false);
    QTRY_COMPARE(vm->info().value("fwv1").toString(), firmware);
    QCOMPARE(vm->supports802_1x(), dot1x);
    QCOMPARE(vm->supportsEnhancedAudio(), enhancedAudio);
}

void TestViewModelsSystem::pollingFollowsSettingAndFocus()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    QSignalSpy uvcReads(ctrl.get(), &DeviceController::uvcSettingsChanged);
    QSignalSpy profileReads(ctrl.get(), &DeviceController::ucProfileChanged);
    vm->selectDevice(cam, false);
    // Polls every 2.5 s after a first one at 0.75 s.
    QTRY_VERIFY_WITH_TIMEOUT(uvcReads.count() >= 3, 30000);

    const auto quiet = [&](const char *what) {
        // The answers already on their way (the K4 leaves its lens commands unanswered, each
        // waits out its tries) come first: a marker queued behind them on each of the camera's
        // workers has run and passed the event queue after their answers.
        CameraDevice *camera = ctrl->getCameraDevice(cam);
        QVERIFY(camera);
        auto drained = std::make_shared<std::atomic<int>>(0);
        QObject *here = ctrl.get();
        const auto marker = [drained, here] {
            QMetaObject::invokeMethod(here, [drained] { ++*drained; }, Qt::QueuedConnection);
        };
        camera->runOnHidPool(marker);
        camera->runOnUvcPool(marker);
        QTRY_COMPARE_WITH_TIMEOUT(drained->load(), 2, 30000);
        const int uvc = uvcReads.count();
        const int profile = profileReads.count();
        QTest::qWait(3000);
        QVERIFY2(uvcReads.count() == uvc && profileReads.count() == profile, what);
    };
    settings->setPollingEnabled(false);
    quiet("polling switched off");
    if (QTest::currentTestFailed())
        return;
    settings->setPollingEnabled(true);
    // Switching it on polls at once.
    const int before = uvcReads.count();
    QTRY_VERIFY_WITH_TIMEOUT(uvcReads.count() > before, 2000);

    vm->setWindowFocused(false);
    quiet("window without focus");
    if (QTest::currentTestFailed())
        return;
    vm->setWindowFocused(true);
    QTRY_VERIFY_WITH_TIMEOUT(uvcReads.count() > before + 1, 2000);
}

void TestViewModelsSystem::cameraStateTransitions()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());

    // Selected while the window has no focus: no stream.
    vm->setWindowFocused(false);
    vm->selectDevice(cam, false);
    QCOMPARE(states, (QList<int>{CS::Initializing, CS::NoFocus}));
    QTest::qWait(300);
    QCOMPARE(frames, 0);

    // Focus comes: Active, then Rendering on the first frame.
    states.clear();
    vm->setWindowFocused(true);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    QCOMPARE(states, (QList<int>{CS::Active, CS::Rendering}));

    // Focus goes: NoFocus and the stream stops.
    states.clear();
    vm->setWindowFocused(false);
    QCOMPARE(states, (QList<int>{CS::NoFocus}));
    QTest::qWait(100);
    int seen = frames;
    QTest::qWait(200);
    QCOMPARE(frames, seen);
    vm->setWindowFocused(true);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);

    // The camera is used elsewhere: ResourceBusy, and the camera is left as it is.
    states.clear();
    video->raiseError("Camera is in use: insufficient resources");
    QTRY_COMPARE(vm->cameraState(), CS::Error);
    QCOMPARE(vm->cameraError(), DeviceViewModel::ResourceBusy);
    QCOMPARE(vm->cameraErrorString(), QString("Camera is in use: insufficient resources"));
    seen = frames;
    QTRY_VERIFY(frames > seen + 2);

    // Any other error: Generic, and the camera is cleaned up.
    video->raiseError("Pipeline failed");
    QTRY_COMPARE(vm->cameraError(), DeviceViewModel::Generic);
    QCOMPARE(vm->cameraState(), CS::Error);
    QTest::qWait(100);
    seen = frames;
    QTest::qWait(200);
    QCOMPARE(frames, seen);

    // Retry starts it again.
    states.clear();
    emit vm->retryStream();
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    QCOMPARE(states, (QList<int>{CS::Active, CS::Rendering}));

    // Firmware mode stops the picture and keeps it off.
    vm->setFwUpgradeModeActive(true);
    QTest::qWait(100);
    seen = frames;
    QTest::qWait(200);
    QCOMPARE(frames, seen);
    vm->setCaptureActive(true);
    QTest::qWait(100);
    QCOMPARE(frames, seen);
    vm->setFwUpgradeModeActive(false);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);

    // The device goes away: nothing selected.
    QVERIFY(emu->unplug("cam1"));
    QTRY_COMPARE(vm->id(), QString());
    QCOMPARE(vm->cameraState(), CS::NoDevice);
}

void TestViewModelsSystem::cameraThatNeverShowsUp()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    video->setInputsHidden(true);
    vm->selectDevice(cam, false);
    QTest::qWait(2500);
    QCOMPARE(logcapture::count("Failed to find camera device after"), 0);
    QTRY_COMPARE_WITH_TIMEOUT(logcapture::count("Failed to find camera device after"), 1, 30000);
    QCOMPARE(logcapture::count("Found 0 camera devices:"), 30);
    QCOMPARE(vm->cameraState(), CS::Initializing);
    QTest::qWait(300);
    QCOMPARE(logcapture::count("Found 0 camera devices:"), 30);
}

void TestViewModelsSystem::trayMinimiseAndRestore()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!cam.isEmpty() && !bar.isEmpty());
    QWindow window;
    vm->setRootWindow(&window);
    window.show();
    window.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    vm->selectDevice(cam, false);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);

    window.hide();
    QTRY_COMPARE(vm->id(), QString());
    QCOMPARE(vm->cameraState(), CS::NoDevice);
    window.show();
    window.requestActivate();
    QTRY_COMPARE(vm->id(), cam);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);

    // Gone while hidden: the first device that is still there is selected.
    window.hide();
    QTRY_COMPARE(vm->id(), QString());
    QVERIFY(emu->unplug("cam1"));
    QTRY_COMPARE(ctrl->getDeviceIds(), QStringList{bar});
    window.show();
    QTRY_COMPARE(vm->id(), bar);
    QTRY_COMPARE(vm->cameraState(), CS::NoDevice);

    QVERIFY(!vm->setProperty("id", "x"));
    vm->setRootWindow(vm.get()); // not a window: refused with a warning
    QCOMPARE(logcapture::count("called with invalid window object"), 1);
}

void TestViewModelsSystem::firmwareStall()
{
    using zmd::fw::UpgradeState;
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    vm->selectDevice(cam, false);
    QSignalSpy errors(vm.get(), &DeviceViewModel::fwUpgradeErrorOccured);

    // Progress that keeps moving is no stall (limit here: 60 s x 0.05 = 3 s).
    emit ctrl->fwUpgradeStateChanged(cam, UpgradeState::Uploading);
    QCOMPARE(vm->upgradeState(), UpgradeState::Uploading);
    for (int p = 1; p <= 5; ++p) {
        emit ctrl->fwUpgradeProgressChanged(cam, p * 10);
        QTest::qWait(1000);
    }
    QCOMPARE(errors.count(), 0);
    QCOMPARE(vm->upgradeProgress(), 50);

    // Frozen at one value: exactly one error.
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 30000);
    QCOMPARE(vm->upgradeState(), UpgradeState::None);
    QCOMPARE(vm->lastErrorString(), QString("Firmware update stalled. Please try again."));
    QCOMPARE(logcapture::count("Firmware update stalled at 50 % for over 1 minute"), 1);
    QTest::qWait(1500);
    QCOMPARE(errors.count(), 1);

    // The signals of another device change nothing here.
    emit ctrl->fwUpgradeStateChanged("other", UpgradeState::Installing);
    QCOMPARE(vm->upgradeState(), UpgradeState::None);
}

void TestViewModelsSystem::delayedActionsSkipDeselectedDevice()
{
    using zmd::fw::UpgradeState;
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!cam.isEmpty() && !bar.isEmpty());

    // A stalled update of a device the user has left raises nothing for the new one.
    vm->selectDevice(cam, false);
    QSignalSpy errors(vm.get(), &DeviceViewModel::fwUpgradeErrorOccured);
    emit ctrl->fwUpgradeStateChanged(cam, UpgradeState::Installing);
    emit ctrl->fwUpgradeProgressChanged(cam, 20);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    vm->selectDevice(bar, false);

    // A write left pending on the bar ends with the selection, not 5 s later on the camera.
    QTRY_VERIFY_WITH_TIMEOUT(vm->hidSettingsInitialized(), 20000);
    vm->onHidSettingsValueChanged("network__hostname", "left-behind");
    QVERIFY(vm->hidSettingsWritePending());
    vm->selectDevice(cam, false);
    QCOMPARE(vm->hidSettingsWritePending(), false);
    QSignalSpy pending(vm.get(), &DeviceViewModel::hidSettingsWritePendingChanged);

    // Focus changes while nothing with a camera is selected start no camera.
    vm->selectDevice(bar, false);
    states.clear();
    vm->setWindowFocused(false);
    vm->setWindowFocused(true);
    QTest::qWait(4000);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(pending.count(), 0);
    QVERIFY(!states.contains(CS::Active));
    QCOMPARE(vm->cameraState(), CS::NoDevice);
}

void TestViewModelsSystem::guiThreadNeverWaitsForDevices()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    const QString bar = plug(sonra("sonra-t1", "t1", "4"));
    QVERIFY(!cam.isEmpty() && !bar.isEmpty());
    StallMeter meter;
    vm->selectDevice(cam, false);
    QTRY_COMPARE(vm->cameraState(), CS::Rendering);
    QTest::qWait(3000); // polling
    // The camera stops answering its HID commands; polling goes on.
    QVERIFY(emu->fault("cam1", "drop_ack", {{"count", 100000}}));
    QTest::qWait(3000);
    vm->selectDevice(bar, false);
    QTest::qWait(3000);
    vm->selectDevice(cam, false);
    QTest::qWait(1000);
    qInfo() << "longest event-loop stall:" << meter.longestMs() << "ms";
    // While the camera does not answer, every HID read of a poll waits three tries of 100 ms:
    // a poll done on this thread (nine reads) would stall it for nearly three seconds. The bound is
    // half of that, leaving room for a loaded machine that does not schedule the test for a
    // while; the figure itself is the benchmark's to report, not this test's.
    QVERIFY2(meter.longestMs() < 1500, qPrintable(QString::number(meter.longestMs())));
}

void TestViewModelsSystem::imageDefaultsRunOffTheGuiThread()
{
    const QString cam = plug(cameraDevice("cam1", "4068", "LK4A0012", "2"));
    QVERIFY(!cam.isEmpty());
    vm->selectDevice(cam, false);
    QTRY_VERIFY(vm->uvcSettings()->contains("brightness"));
    QVERIFY(vm->uvcSettings()->setProperty("brightness", 77));
    QTRY_COMPARE(emu->state("cam1").value("uvc").toObject().value("brightness").toInt(), 77);
    g_defaultsSeen = false;
    vm->setUvcImageSettingsToDefault();
    QTRY_VERIFY(g_defaultsSeen.load());
    QVERIFY(!g_defaultsOnGuiThread.load());
    QTRY_COMPARE(vm->uvcSettings()->value("brightness").toInt(), 128);
    QCOMPARE(emu->state("cam1").value("uvc").toObject().value("brightness").toInt(), 128);
}

void TestViewModelsSystem::snapshotsAndFaceOverlay()
{
    // The fencing scene's K5: fence support, faces walking about, presets 0 and 1 stored, 2 empty.
    QFile sceneFile(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tools/devsim/scenes/fencing.json");
    QVERIFY(sceneFile.open(QIODevice::ReadOnly));
    const QJsonObject k5 = QJsonDocument::fromJson(sceneFile.readAll()).object().value("devices").toArray().at(0).toObject();
    const QString cam = plug(k5);
    QVERIFY(!cam.isEmpty());

    // The three snapshot fetches of a selection follow each other on timers, 1 s apart.
    QSignalSpy snapshots(vm.get(), &DeviceViewModel::snapshotReady);
    QSignalSpy failed(ctrl.get(), &DeviceController::thumbnailDownloadFailed);
    QElapsedTimer clock;
    clock.start();
    vm->selectDevice(cam, false);
    QTRY_COMPARE_WITH_TIMEOUT(snapshots.count(), 2, 10000);
    QCOMPARE(snapshots.at(0).at(0).value<uchar>(), uchar(0));
    QCOMPARE(snapshots.at(1).at(0).value<uchar>(), uchar(1));
    QVERIFY(clock.elapsed() >= 900);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
    QCOMPARE(failed.at(0).at(1).toInt(), 2);
    QVERIFY(!ctrl->getThumbnail(cam, 0).isNull());

    // Face overlay: only while the fencing dialog is open; closing it resets the toggle.
    CameraFencing *fencing = vm->cameraFencing();
    QVERIFY(fencing);
    vm->toggleFaceOverlay();
    QCOMPARE(vm->faceOverlayEnabled(), true);
    QCOMPARE(vm->faceOverlayVisible(), false);
    vm->setFencingDialogOpen(true);
    QCOMPARE(vm->faceOverlayVisible(), true);
    // The scene's fence is off: the camera is not asked for faces, the overlay stays empty.
    QTest::qWait(zmd::scaledMs(3 * CameraFencing::kPollIntervalMs));
    QVERIFY(!fencing->isFacePollingActive());
    QVERIFY(vm->detectedFaces().isEmpty());
    // Read and switched on as the dialog does: the faces walk in, some of them inside the
    // stored fence (x -84..61, y 113..482 cm), some outside.
    fencing->initializeFromDevice();
    QTRY_COMPARE(fencing->distanceCurrentMinimum(), 113);
    QCOMPARE(fencing->leftWidthCurrent(), 84);
    fencing->setEnabled(true);
    QTRY_COMPARE(emu->state("k5").value("fence_enabled").toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(!vm->detectedFaces().isEmpty(), 8000);
    QSet<bool> sides;
    for (const QVariant &f : vm->detectedFaces()) {
        const QVariantMap face = f.toMap();
        QVERIFY(face.contains("bbox") && face.contains("overhead"));
        sides.insert(face.value("insideFence").toBool());
    }
    QCOMPARE(sides, (QSet<bool>{true, false}));
    vm->setFencingDialogOpen(false);
    QCOMPARE(vm->faceOverlayEnabled(), false);
    // The fence stays on, but the overlay shows only in the dialog.
    QCOMPARE(vm->faceOverlayVisible(), false);
    QTRY_VERIFY(!fencing->isFacePollingActive());
    QTRY_VERIFY(vm->detectedFaces().isEmpty());
}

ZVX_ISOLATED_TEST_MAIN(TestViewModelsSystem)
#include "test_viewmodels_system.moc"

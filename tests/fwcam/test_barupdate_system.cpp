// The bar update of the update manager against an emulated Sonra T3 (audio half and camera
// half): the downgrade refusal, the camera step through the bar's own logical device, the
// polling across the camera's reboot, and a failed camera step that leaves the bar alone.

#include "support/bundlebuilder.h"
#include "support/emulator.h"

#include "firmware/dfuutil.h"
#include "usb/os/virtual/virtualbackend.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "zorvimd/devicecontroller.h"

#include <QSignalSpy>
#include <QTemporaryDir>

// Tests the update manager's bar update against an emulator holding three devices: a T3 audio
// half, a camera half that shares its serial and port3 positions, and an audio-only T1. init
// starts the emulator, points the DFU helper at its bus, builds the backend and the controller,
// and waits until the bar shows its camera link and firmware info before it creates the manager.
// Each test writes a bundle with writeBundle, starts the update, and watches the manager's signals
// through spies. It then reads the emulator's per-device state to see what each device actually
// received.
class TestBarUpdateSystem : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void downgradeRefused();
    void videoBarCameraThenAudio();
    void failedCameraStepLeavesBarAlone();
    void audioOnlyBarSkipsTheCamera();

private:
    QString writeBundle(const QByteArray &version);
    // Returns the first controller id whose details carry the given vid_pid, or an empty string
    // when none does; init's waits poll on that emptiness.
    QString idOf(const QString &vidPid) const
    {
        for (const QString &id : ctrl->getDeviceIds())
            if (ctrl->getDetails(id).value("vid_pid").toString() == vidPid)
                return id;
        return {};
    }
    // The bar is addressed by its audio half's id; init waits until that id also lists the uvc
    // capability and a non-empty attached_id.
    QString barId() const { return idOf("3f5b:4074"); }
    // Collects the first argument of every emission, in emission order, so tests can check both
    // order and membership.
    QStringList statuses(const QSignalSpy &spy) const
    {
        QStringList out;
        for (const auto &args : spy)
            out << args.at(0).toString();
        return out;
    }

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    std::unique_ptr<DiagnosticUpdaterManager> manager;
    QTemporaryDir dir;
    // The T3 camera image; its size is compared with the byte count the emulated camera reports as
    // received.
    QByteArray camImage;
};

void TestBarUpdateSystem::init()
{
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    QJsonObject audio = barAudioDevice("t3audio", "4074", "ST3B0042", "3.2", "usb1-port3", "usb2-port3");
    audio.insert("model", "sonra-t3-audio");
    audio.insert("fw_version", "1.9.2");
    audio.insert("update_version", "1.9.5");
    audio.insert("boot_nack_ms", 0);
    audio.insert("dfu_enter_ms", 1000);
    audio.insert("dfu_apply_ms", 1500);
    audio.remove("interfaces");
    QJsonObject t1 = barAudioDevice("t1", "4060", "ST1C0007", "4", "usb1-port4", "usb2-port4");
    t1.insert("model", "sonra-t1");
    t1.insert("fw_version", "1.6.4");
    t1.insert("update_version", "1.6.5");
    t1.insert("boot_nack_ms", 0);
    t1.insert("dfu_enter_ms", 1000);
    t1.insert("dfu_apply_ms", 1500);
    t1.remove("interfaces");
    QJsonObject cam = cameraDevice("t3cam", "4079", "ST3B0042", "3.1", "usb2-port3", "usb1-port3");
    // The camera starts at 1.4.0 and the emulator moves it to 1.5.0 once an update is installed.
    cam.insert("firmware", QJsonObject{{"version", "1.4.0"}, {"update_version", "1.5.0"}});
    cam.insert("install_ms", 1000);
    cam.insert("restart_ms", 3000); // back before the 8 s pause before polling ends
    QVERIFY(emu->plug(audio));
    QVERIFY(emu->plug(cam));
    QVERIFY(emu->plug(t1));
    // Both DFU settings must be in place before any audio step runs, so that the helper built
    // under ZVX_BINARY_DIR talks to the emulator's socket rather than a real bus.
    zmd::fw::DfuUtil::setProgramOverride(qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-dfu-util"));
    zmd::fw::DfuUtil::setVirtualBus(emu->socketPath());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    // Each wait allows 10 s: first the bar must be found, then its camera half joined, then its
    // firmware info read.
    QTRY_VERIFY_WITH_TIMEOUT(!barId().isEmpty()
                                 && ctrl->getDetails(barId()).value("caps").toStringList().contains("uvc")
                                 && !ctrl->getDetails(barId()).value("attached_id").toString().isEmpty(),
                             10000);
    // The downgrade test needs the running version (1.9.2) known before the manager is asked to
    // compare it.
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->getDetails(barId()).value("fw_info").toMap().isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!idOf("3f5b:4060").isEmpty(), 10000);
    manager = std::make_unique<DiagnosticUpdaterManager>(ctrl.get(), nullptr, backend.get());
    // 30 × 1024 + 11 = 30731 bytes of 'c'.
    camImage = QByteArray(30 * 1024 + 11, 'c');
}

// Teardown runs in the reverse of construction: the manager holds the controller and backend, the
// controller holds the backend, and the backend talks to the emulator.
void TestBarUpdateSystem::cleanup()
{
    manager.reset();
    ctrl.reset();
    backend.reset();
    emu.reset();
}

// Builds a bundle named after the version, for example "1.9.3" gives bar-1.9.3.pfa, with a
// 4000-byte bar image and two camera images. The metadata points CAMERAIMAGE_T3 at camImage. An
// empty path is returned when the write fails.
QString TestBarUpdateSystem::writeBundle(const QByteArray &version)
{
    const QString path = dir.filePath(QString::fromLatin1("bar-" + version + ".pfa"));
    const QByteArray meta = "IMAGE=bar.img\nFW_VERSION=" + version + "\nCAMERAIMAGE=t2cam.bin\nCAMERAIMAGE_T3=t3cam.bin\n";
    const bool ok = BundleBuilder::standard({{"bar.img", QByteArray(4000, 'a')},
                                             {"t2cam.bin", QByteArray(500, '2')},
                                             {"t3cam.bin", camImage}},
                                            meta)
                        .write(path);
    return ok ? path : QString();
}

void TestBarUpdateSystem::downgradeRefused()
{
    QSignalSpy errors(manager.get(), &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    // 1.8.5 is below the running 1.9.2, so the start is refused.
    manager->startBarUpdate(writeBundle("1.8.5"), barId());
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 10000);
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("Firmware downgrade is not supported. The device is running firmware 1.9.2, which cannot be "
                            "downgraded to 1.8.5. Please select firmware version 1.9.0 or later. Pass --allow-older to "
                            "install the older firmware anyway."));
    QVERIFY(!manager->isBarUpdateRunning());
    // An expected size of 0 shows the camera was never told to await an image: the refusal came
    // before the camera step.
    QCOMPARE(emu->state("t3cam").value("fw_update").toObject().value("expected").toInteger(), qint64(0));
}

void TestBarUpdateSystem::videoBarCameraThenAudio()
{
    const QString bar = barId();
    QSignalSpy status(manager.get(), &DiagnosticUpdaterManager::barUpdateStatusChanged);
    QSignalSpy camStatus(manager.get(), &DiagnosticUpdaterManager::barCameraStatusChanged);
    QSignalSpy camPhases(manager.get(), &DiagnosticUpdaterManager::barCameraPhaseStatusChanged);
    QSignalSpy audioPhases(manager.get(), &DiagnosticUpdaterManager::barPhaseStatusChanged);
    QSignalSpy done(manager.get(), &DiagnosticUpdaterManager::barUpdateCompleted);
    QSignalSpy errors(manager.get(), &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    manager->startBarUpdate(writeBundle("1.9.3"), bar);
    QVERIFY(manager->isBarUpdateRunning());
    // Waits up to 120 s for exactly one outcome, success or error.
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + errors.size(), 1, 120000);
    // On failure, the message shows the manager's error text.
    QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : errors.at(0).at(0).toString()));

    // The camera half took the T3 camera image through the bar's logical device first.
    const QJsonObject fw = emu->state("t3cam").value("fw_update").toObject();
    // One update, and every byte of camImage arrived.
    QCOMPARE(fw.value("updates").toInt(), 1);
    QCOMPARE(fw.value("received").toInteger(), qint64(camImage.size()));
    QCOMPARE(statuses(camStatus).first(), QStringLiteral("Updating camera firmware..."));
    QVERIFY(statuses(camStatus).contains("Camera firmware applied, rebooting..."));
    QVERIFY(!camPhases.isEmpty());
    // Each camera phase ends once, though the transfer's end is heard from two sides.
    QMap<int, int> ends;
    // Argument 0 is the phase number and argument 1 its text; only "Complete" emissions are
    // counted per phase.
    for (const auto &args : camPhases)
        if (args.at(1).toString() == QLatin1String("Complete"))
            ++ends[args.at(0).toInt()];
    QVERIFY(ends.contains(2));
    for (auto it = ends.cbegin(); it != ends.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("phase %1 completed %2 times").arg(it.key()).arg(it.value())));
    // The bar was followed across the camera's reboot (gone once, then back), then its audio
    // system took the bar image through DFU.
    const QStringList seen = statuses(status);
    // indexOf gives -1 when a status is absent, so the ordered check below also fails when any of
    // the three is missing; the failure message lists every status seen.
    const qsizetype gone = seen.indexOf("Device rebooting, waiting for reconnection...");
    const qsizetype back = seen.indexOf("Device found, waiting 15s for HID readiness...");
    const qsizetype audio = seen.indexOf("Starting audio update...");
    QVERIFY2(gone >= 0 && back > gone && audio > back, qPrintable(seen.join(" | ")));
    QCOMPARE(seen.last(), QStringLiteral("Bar update completed successfully!"));
    QVERIFY(!audioPhases.isEmpty());
    // The emulator reports its configured update_version 1.9.5, not the bundle's FW_VERSION of
    // 1.9.3.
    QCOMPARE(emu->state("t3audio").value("fw_version").toString(), QStringLiteral("1.9.5"));
    QVERIFY(!manager->isBarUpdateRunning());
}

void TestBarUpdateSystem::failedCameraStepLeavesBarAlone()
{
    const QString bar = barId();
    // The corrupt_crc fault makes the camera step fail; the audio half is not faulted.
    QVERIFY(emu->fault("t3cam", "corrupt_crc"));
    QSignalSpy status(manager.get(), &DiagnosticUpdaterManager::barUpdateStatusChanged);
    QSignalSpy errors(manager.get(), &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    manager->startBarUpdate(writeBundle("1.9.3"), bar);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 30000);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Error: Firmware transfer failed"));
    QVERIFY(!manager->isBarUpdateRunning());
    QTest::qWait(3000); // past any step a stale timer could still start
    QCOMPARE(errors.size(), 1);
    // The audio step never started after the camera failure.
    QVERIFY(!statuses(status).contains("Starting audio update..."));
    // The bar is still there, unlocked, and no update protection is left on.
    QVERIFY(ctrl->getDeviceIds().contains(bar));
    // The controller's update protection was lifted after the failure.
    QVERIFY(!ctrl->isFwUpdateInProgress());
    QCOMPARE(emu->state("t3audio").value("attached").toBool(true), true);
}

void TestBarUpdateSystem::audioOnlyBarSkipsTheCamera()
{
    // The T1 has pid 4060 and no camera half.
    const QString t1 = idOf("3f5b:4060");
    QVERIFY(!t1.isEmpty());
    QSignalSpy camStatus(manager.get(), &DiagnosticUpdaterManager::barCameraStatusChanged);
    QSignalSpy status(manager.get(), &DiagnosticUpdaterManager::barUpdateStatusChanged);
    QSignalSpy done(manager.get(), &DiagnosticUpdaterManager::barUpdateCompleted);
    QSignalSpy errors(manager.get(), &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    manager->startBarUpdate(writeBundle("1.9.3"), t1);
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + errors.size(), 1, 120000);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : errors.at(0).at(0).toString()));
    // The camera step reports exactly one status: the skip.
    QCOMPARE(statuses(camStatus), QStringList{QStringLiteral("Camera update skipped (audio-only device)")});
    // Straight to the audio step: no polling.
    QVERIFY(!statuses(status).contains("Device rebooting, waiting for reconnection..."));
    QCOMPARE(emu->state("t1").value("fw_version").toString(), QStringLiteral("1.6.5"));
    // The T3 camera in the same emulator is never asked to expect an image.
    QCOMPARE(emu->state("t3cam").value("fw_update").toObject().value("expected").toInteger(), qint64(0));
}

// A GUI-less main still runs an event loop, which the spies and QTRY waits need in order to see
// queued signals.
QTEST_GUILESS_MAIN(TestBarUpdateSystem)
#include "test_barupdate_system.moc"

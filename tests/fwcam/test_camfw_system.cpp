// The camera firmware transfer and the camera updater against the emulated camera: a whole
// update to the new version, the failure paths (refused start, checksum rejected, upload and
// install stalls caught by the watchdog, stop by the user) each ending the update once and
// leaving neither the controller's protection nor the upgrading state behind.

#include "support/bundlebuilder.h"
#include "support/emulator.h"
#include "support/logcapture.h"

#include "devices/camera/cameradevice.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/camerafirmwareupdater.h"
#include "zorvimd/devicecontroller.h"

#include <QRandomGenerator>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

Q_DECLARE_METATYPE(CameraFirmwareUpdater::Phase)

class TestCamFwSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void binUpdateInstallsNewVersion();
    void failuresEndOnce_data();
    void failuresEndOnce();
    void stopDuringTransfer();
    void lostConfirmAnswerFollowsTheInstall();
    void unsupportedFile_data();
    void unsupportedFile();
    void bundles_data();
    void bundles();
    void bundleIsReadOffTheCallersThread();
    void foreignImages_data();
    void foreignImages();

private:
    QString writeImage(int size);
    QString cameraId() const { return ctrl->getDeviceIds().value(0); }
    QString fwVersion() const
    {
        return ctrl->getDetails(cameraId()).value("fw_info").toMap().value("fw_version").toString();
    }

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    QTemporaryDir dir;
};

void TestCamFwSystem::initTestCase()
{
    qRegisterMetaType<CameraFirmwareUpdater::Phase>();
    logcapture::install();
}

void TestCamFwSystem::init()
{
    logcapture::clear();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    QJsonObject cam = cameraDevice("cam1", "4068", "LK4A0012", "2", "usb2-port2", "usb1-port2");
    cam.insert("firmware", QJsonObject{{"version", "1.1.4"}, {"update_version", "1.2.0"}});
    cam.insert("install_ms", 2000);
    cam.insert("restart_ms", 10000);
    QVERIFY(emu->plug(cam));
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->getDeviceIds().size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fwVersion(), QStringLiteral("1.1.4"), 20000);
}

void TestCamFwSystem::cleanup()
{
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestCamFwSystem::writeImage(int size)
{
    static int n = 0;
    const QString path = dir.filePath(QStringLiteral("image%1.bin").arg(++n));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    f.write(data);
    return path;
}

void TestCamFwSystem::binUpdateInstallsNewVersion()
{
    const QString id = cameraId();
    const QString image = writeImage(100 * 1024 + 7);
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy phases(&updater, &CameraFirmwareUpdater::phaseChanged);
    QSignalSpy progress(&updater, &CameraFirmwareUpdater::progressChanged);
    QSignalSpy done(&updater, &CameraFirmwareUpdater::updateComplete);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    QSignalSpy states(ctrl.get(), &DeviceController::fwUpgradeStateChanged);
    QSignalSpy camProgress(ctrl.get(), &DeviceController::fwUpgradeProgressChanged);
    // Whether a details change came once the details could be read again.
    bool detailsAnnounced = false;
    connect(ctrl.get(), &DeviceController::deviceDetailsChanged, this, [&](const QString &changed) {
        if (changed == id && !ctrl->isFwUpdateInProgress() && !ctrl->getVolatileDetails(id).isEmpty())
            detailsAnnounced = true;
    });
    updater.startUpdate(image, id);
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + failed.size(), 1, 30000);
    QCOMPARE(failed.size(), 0);

    QList<int> phaseSeq;
    for (const auto &args : phases)
        phaseSeq << args.at(0).value<CameraFirmwareUpdater::Phase>();
    QCOMPARE(phaseSeq, (QList<int>{CameraFirmwareUpdater::Extracting, CameraFirmwareUpdater::Preparing,
                                   CameraFirmwareUpdater::Transferring, CameraFirmwareUpdater::Complete}));
    QList<zmd::fw::UpgradeState> stateSeq;
    for (const auto &args : states)
        stateSeq << args.at(1).value<zmd::fw::UpgradeState>();
    using S = zmd::fw::UpgradeState;
    QCOMPARE(stateSeq, (QList<S>{S::Pending, S::Uploading, S::Installing, S::Done}));
    for (const auto &args : camProgress)
        QVERIFY2(args.at(1).toInt() <= 100, "camera progress above 100");
    QCOMPARE(progress.last().at(0).toInt(), 100);
    for (const auto &args : progress)
        QVERIFY(args.at(0).toInt() >= 20 && args.at(0).toInt() <= 100);

    // The camera received the whole image with the right checksum and restarts into 1.2.0.
    const QJsonObject fw = emu->state("cam1").value("fw_update").toObject();
    QCOMPARE(fw.value("updates").toInt(), 1);
    QCOMPARE(fw.value("received").toInteger(), qint64(100 * 1024 + 7));

    QTRY_COMPARE_WITH_TIMEOUT(fwVersion(), QStringLiteral("1.2.0"), 20000);
    // The session ends with the reconnection and the protection is lifted afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->isFwUpdateInProgress(), 20000);
    QVERIFY(!ctrl->getCameraDevice(cameraId())->isUpgrading());
    // Whoever read the details during the restart got nothing: they hear when to read again.
    QTRY_VERIFY(detailsAnnounced);
}

void TestCamFwSystem::failuresEndOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("error"); // the controller's error text
    QTest::addColumn<QString>("logged");
    QTest::newRow("start refused") << "nack" << QJsonObject{{"code", 2}}
                                   << "The camera did not accept the firmware update"
                                   << "Failed to start FW upgrade procedure:";
    QTest::newRow("checksum rejected") << "corrupt_crc" << QJsonObject{} << "Firmware CRC mismatch (CRC 0x"
                                       << "FIRMWARE UPDATE FAILED - CRC MISMATCH";
    // The install sticks at 30 % but keeps reporting it: only the 60 s watchdog (3 s here)
    // can end it.
    QTest::newRow("install stall") << "stall_progress" << QJsonObject{{"at", 30}, {"repeat", true}}
                                   << "Firmware update stalled. Please try again."
                                   << "Update Phase: Install";
    // The camera falls silent at 30 %: the progress reads give up.
    QTest::newRow("install silent") << "stall_progress" << QJsonObject{{"at", 30}}
                                    << "" << "TIMEOUT"; // the read time-out or the watchdog, whichever ends first
    // The endpoint stops taking reports mid-upload: the write blocks past the watchdog, then
    // fails; only the watchdog's end counts.
    QTest::newRow("upload stall") << "hold_writes" << QJsonObject{{"after_reports", 60}}
                                  << "Firmware update stalled. Please try again."
                                  << "Update Phase: Upload";
}

void TestCamFwSystem::failuresEndOnce()
{
    QFETCH(QString, fault);
    QFETCH(QJsonObject, options);
    QFETCH(QString, error);
    QFETCH(QString, logged);
    const QString id = cameraId();
    QVERIFY(emu->fault("cam1", fault, options));
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy done(&updater, &CameraFirmwareUpdater::updateComplete);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    QSignalSpy errors(ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
    QSignalSpy texts(ctrl.get(), &DeviceController::errorStringChanged);
    updater.startUpdate(writeImage(200 * 1024), id);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Firmware transfer failed"));
    QCOMPARE(updater.phase(), CameraFirmwareUpdater::Failed);
    QVERIFY(!updater.isRunning());
    QVERIFY2(!texts.isEmpty() && texts.at(0).at(1).toString().startsWith(error),
             qPrintable(texts.isEmpty() ? QString() : texts.at(0).at(1).toString()));
    QVERIFY2(logcapture::count(logged) >= 1, qPrintable(logged));
    // Whatever else still wakes up afterwards (the worker's own time-out, a late rearm of the
    // watchdog) ends nothing a second time.
    QTest::qWait(6000);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(done.size(), 0);
    if (fault == QLatin1String("hold_writes")) {
        // The reports go out several at a time; the count stops exactly at the last one the
        // camera took.
        const qint64 received = emu->state("cam1").value("fw_update").toObject().value("received").toInteger();
        QVERIFY(received > 0);
        QCOMPARE(logcapture::count(QStringLiteral("Upload ended after %1 bytes").arg(received)), 1);
    }
    QVERIFY(!ctrl->isFwUpdateInProgress());
    QVERIFY(!ctrl->getCameraDevice(id)->isUpgrading());
    QVERIFY(!ctrl->getCameraDevice(id)->isFwTransferRunning());
}

void TestCamFwSystem::stopDuringTransfer()
{
    const QString id = cameraId();
    // Stalled mid-upload so that the stop certainly lands during the transfer.
    QVERIFY(emu->fault("cam1", "hold_writes", {{"after_reports", 40}}));
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy phases(&updater, &CameraFirmwareUpdater::phaseChanged);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    QSignalSpy errors(ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
    QSignalSpy states(ctrl.get(), &DeviceController::fwUpgradeStateChanged);
    updater.startUpdate(writeImage(300 * 1024), id);
    QTRY_VERIFY_WITH_TIMEOUT(ctrl->getCameraDevice(id)->isFwTransferRunning(), 10000);
    updater.stopUpdate();
    QCOMPARE(updater.phase(), CameraFirmwareUpdater::Idle);
    QCOMPARE(phases.last().at(1).toString(), QStringLiteral("Stopped"));
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->getCameraDevice(id)->isFwTransferRunning(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(states.last().at(1).value<zmd::fw::UpgradeState>(), zmd::fw::UpgradeState::None, 20000);
    QTest::qWait(6000); // past the watchdog and the blocked write's own failure
    QCOMPARE(errors.size(), 1);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!ctrl->isFwUpdateInProgress());
}

void TestCamFwSystem::lostConfirmAnswerFollowsTheInstall()
{
    // The camera takes the image but its answer to the confirm is lost: not a checksum error;
    // its install progress shows it took the image.
    QVERIFY(emu->fault("cam1", "drop_confirm"));
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy done(&updater, &CameraFirmwareUpdater::updateComplete);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    updater.startUpdate(writeImage(90 * 1024), cameraId());
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + failed.size(), 1, 60000);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.isEmpty() ? QString() : failed.at(0).at(0).toString()));
    QCOMPARE(logcapture::count(QStringLiteral("did not answer the upload's confirmation")), 1);
    QCOMPARE(logcapture::count(QStringLiteral("CRC MISMATCH")), 0);
    QTRY_COMPARE_WITH_TIMEOUT(fwVersion(), QStringLiteral("1.2.0"), 20000);
}

void TestCamFwSystem::unsupportedFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("error");
    QTest::newRow("other suffix") << "image.img" << "Unsupported file format (must be .pfa or .bin)";
    QTest::newRow("missing .bin") << "absent.BIN" << "Firmware file does not exist";
    QTest::newRow("empty .bin") << "empty.bin" << "Firmware file is empty";
}

void TestCamFwSystem::unsupportedFile()
{
    QFETCH(QString, name);
    QFETCH(QString, error);
    const QString path = dir.filePath(name);
    if (name != QLatin1String("absent.BIN")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    updater.startUpdate(path, cameraId());
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QCOMPARE(failed.at(0).at(0).toString(), error);
    QCOMPARE(emu->state("cam1").value("fw_update").toObject().value("phase").toString(), QStringLiteral("idle"));
}

void TestCamFwSystem::bundles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("error");
    // A bundle's camera image is a bar's camera half (taken through the bar, see the bar update's
    // test): a K4 takes none, whichever key would name one. Broken bundles say so first.
    const QString standalone = "A firmware bundle (.pfa) holds a bar's firmware and is not for a standalone camera; "
                               "use the camera's .bin firmware file";
    QTest::newRow("bar bundle to a standalone camera") << "bar.PFA" << 0 << standalone;
    QTest::newRow("unlisted file") << "a.pfa" << 1 << "Invalid PFA file";
    QTest::newRow("bad digest") << "b.pfa" << 2 << "Invalid PFA file";
    // An archive the unpacking refuses says why.
    QTest::newRow("traversal entry") << "c.pfa" << 3 << "Invalid PFA file (entry \"../evil.bin\" is not a plain top-level name)";
    QTest::newRow("symlink") << "d.pfa" << 4 << "Invalid PFA file (link entry \"link.bin\")";
    QTest::newRow("no image for the model") << "e.pfa" << 5 << standalone;
    QTest::newRow("key names a path") << "f.pfa" << 6 << standalone;
    QTest::newRow("not an archive") << "g.pfa" << 7 << "Invalid PFA file (";
}

void TestCamFwSystem::bundles()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(QString, error);
    const QByteArray bar(3000, 'B');
    QByteArray cam(70 * 1024 + 3, '\0');
    for (int i = 0; i < cam.size(); ++i)
        cam[i] = char(i * 7);
    QByteArray meta = "IMAGE=bar.img\nFW_VERSION=1.9.3\nCAMERAIMAGE=cam.bin\n";
    if (kind == 5)
        meta = "IMAGE=bar.img\nCAMERAIMAGE_T3=cam.bin\n";
    if (kind == 6)
        meta = "IMAGE=bar.img\nCAMERAIMAGE=../cam.bin\n";
    BundleBuilder b = BundleBuilder::standard({{"bar.img", bar}, {"cam.bin", cam}}, meta);
    if (kind == 1)
        b.file("extra.bin", "never listed");
    if (kind == 2) {
        b = BundleBuilder();
        b.file("bar.img", bar).file("cam.bin", cam).file("firmware_metadata", meta);
        b.file("FILES", BundleBuilder::sha256(meta) + " firmware_metadata\n" + BundleBuilder::sha256(bar) + " bar.img\n"
                            + BundleBuilder::sha256("other") + " cam.bin\n");
    }
    if (kind == 3)
        b.file("../evil.bin", "x");
    if (kind == 4)
        b.special("link.bin", BundleBuilder::Kind::Symlink, "/etc/passwd");
    const QString path = dir.filePath(name);
    if (kind == 7) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is not a tar archive at all");
    } else {
        QVERIFY(b.write(path));
    }

    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy done(&updater, &CameraFirmwareUpdater::updateComplete);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    updater.startUpdate(path, cameraId());
    QTRY_COMPARE_WITH_TIMEOUT(done.size() + failed.size(), 1, 30000);
    const QJsonObject fw = emu->state("cam1").value("fw_update").toObject();
    const QString message = failed.at(0).at(0).toString();
    QVERIFY2(error.endsWith(QLatin1Char('(')) ? message.startsWith(error) : message == error, qPrintable(message));
    // Nothing was sent.
    QCOMPARE(fw.value("updates").toInt(), 0);
    QCOMPARE(fw.value("expected").toInteger(), qint64(0));
    QCOMPARE(fw.value("received").toInteger(), qint64(0));
}

void TestCamFwSystem::bundleIsReadOffTheCallersThread()
{
    // Every thread of the pool is held: a bundle read there cannot finish, one read on this
    // thread would (the window's thread, which must never wait for it).
    QThreadPool *pool = QThreadPool::globalInstance();
    auto gate = std::make_shared<QSemaphore>(0);
    const int held = pool->maxThreadCount();
    for (int i = 0; i < held; ++i)
        pool->start([gate] {
            gate->acquire();
            gate->release();
        });
    const auto release = qScopeGuard([gate] { gate->release(); });
    const QString path = dir.filePath(QStringLiteral("held.pfa"));
    QVERIFY(BundleBuilder::standard({{"bar.img", QByteArray(3000, 'B')}, {"cam.bin", QByteArray(9000, 'C')}},
                                    "IMAGE=bar.img\nFW_VERSION=1.9.3\nCAMERAIMAGE=cam.bin\n")
                .write(path));
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy phases(&updater, &CameraFirmwareUpdater::phaseChanged);
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    updater.startUpdate(path, cameraId());
    QTRY_VERIFY_WITH_TIMEOUT(!phases.isEmpty(), 10000);
    QCOMPARE(phases.last().at(0).value<CameraFirmwareUpdater::Phase>(), CameraFirmwareUpdater::Extracting);
    // This thread goes on serving its events meanwhile; the answer waits for the pool.
    QTest::qWait(500);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(updater.phase(), CameraFirmwareUpdater::Extracting);
    QVERIFY(updater.isRunning());
    gate->release();
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
    QCOMPARE(failed.at(0).at(0).toString(),
             QStringLiteral("A firmware bundle (.pfa) holds a bar's firmware and is not for a standalone camera; use the "
                            "camera's .bin firmware file"));
}

void TestCamFwSystem::foreignImages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QByteArray image(40000, '\x5a');
    QByteArray gzip = QByteArray("\x1f\x8b\x08\x00", 4) + image;
    QTest::newRow("compressed bundle named .bin")
        << gzip << "The file is a firmware bundle (gzip archive), not a camera image; a bundle holds a bar's firmware. "
                   "Use the camera's .bin firmware file";
    QTest::newRow("bar's DFU image")
        << image + QByteArray::fromHex("0001" "6140" "5b3f" "0001" "554644" "10" "00000000")
        << "The file is a DFU image for USB device 3f5b:4061, not a camera image. Use the camera's .bin firmware file";
}

void TestCamFwSystem::foreignImages()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const QString path = dir.filePath(QStringLiteral("foreign%1.bin").arg(QTest::currentDataTag()).remove(QLatin1Char(' ')));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    const QString id = cameraId();
    // Through the updater: refused before the transfer starts.
    CameraFirmwareUpdater updater(ctrl.get());
    QSignalSpy failed(&updater, &CameraFirmwareUpdater::updateFailed);
    updater.startUpdate(path, id);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
    QCOMPARE(failed.at(0).at(0).toString(), error);
    // Straight to the camera (the per-device dialog's path): the camera says why, and ends.
    QSignalSpy errors(ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
    QSignalSpy texts(ctrl.get(), &DeviceController::errorStringChanged);
    ctrl->startFwUpgrade(id, path);
    ctrl->sendFwUpgrade(id);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 30000);
    QVERIFY(!texts.isEmpty());
    QCOMPARE(texts.last().at(1).toString(), error);
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->isFwUpdateInProgress(), 20000);
    // Nothing reached the camera, not even the start request.
    const QJsonObject fw = emu->state("cam1").value("fw_update").toObject();
    QCOMPARE(fw.value("updates").toInt(), 0);
    QCOMPARE(fw.value("expected").toInteger(), qint64(0));
    QCOMPARE(fw.value("received").toInteger(), qint64(0));
}

QTEST_GUILESS_MAIN(TestCamFwSystem)
#include "test_camfw_system.moc"

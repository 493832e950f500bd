// Logical devices: member ordering, refusals, merged details, locks and their watchdogs.

#include "devices/bar/bardevice.h"
#include "zorvimd/common.h"
#include "devices/camera/cameradevice.h"
#include "support/devicebuilders.h"
#include "support/fakebackend.h"
#include "support/threadspy.h"
#include "devices/logicaldevice.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {
QJsonObject uvcRecord(const QString &path, const QString &serial, int speed)
{
    return {{"path", path}, {"name", "Cam"}, {"serial_number", serial}, {"usb_speed", speed}};
}
} // namespace

class TestLogicalDevice : public QObject {
    Q_OBJECT
private slots:
    // These fakes stand in for the virtual bus: ZVX_TIME_FACTOR applies as it does there.
    void initTestCase() { zmd::allowTimeFactor(); }
    void init();
    void cleanup();
    void barBecomesPrimaryAndDetailsMerge();
    void secondCameraRefused();
    void removeKeepsOrderAndDetails();
    void restartLocksBothHalves();
    void lockRules();
    void restartAnnouncedTwiceEndsWithItsWatchdog();
    void watchdogForcesUnlock();
    void unlockCallbackAfterReconnections();
    void usageTypesAndCaps();
    void interfaceRules();
    void firmwareSessionOfPairedBar();
    void factoryResetTakesItsTurnOnTheWorker();
    void factoryResetDoesNotWaitForTheWorker();
    void barPartnerFollowsMembers();

private:
    std::unique_ptr<fake::Backend> backend;
    std::unique_ptr<usb::hid::Controller> hid;
    std::unique_ptr<usb::uvc::Controller> uvc;
    std::unique_ptr<CameraDevice> camera(const QString &id, const QString &serial, int speed = 0)
    {
        auto c = std::make_unique<CameraDevice>(id, hid.get(), uvc.get());
        c->addInterface(usb::InterfaceType::UVC, uvcRecord(id + "/video0", serial, speed));
        return c;
    }
    std::unique_ptr<BarDevice> bar(const QString &id, const QString &serial)
    {
        auto b = std::make_unique<BarDevice>(id, hid.get(), 100);
        b->addInterface(usb::InterfaceType::UAC,
                        {{"path", id + "/audio0"}, {"name", "Bar"}, {"serial_number", serial}, {"usb_speed", 1}});
        return b;
    }
};

void TestLogicalDevice::init()
{
    backend = std::make_unique<fake::Backend>();
    backend->anyNodeOpens = true;
    hid = std::make_unique<usb::hid::Controller>(*backend);
    uvc = std::make_unique<usb::uvc::Controller>(*backend);
}

void TestLogicalDevice::cleanup()
{
    uvc.reset();
    hid.reset();
    backend.reset();
}

void TestLogicalDevice::barBecomesPrimaryAndDetailsMerge()
{
    auto cam = camera("3f5b:4079-aa_3.1", "camserial", 0);
    auto b = bar("3f5b:4074-aa_3.2", "barserial");
    LogicalDevice ld("aa_3.1", "camserial", {"camserial"});
    QVERIFY(ld.addMediaDevice(cam.get()));
    QVERIFY(!ld.getDetails().contains("attached_id"));
    QVERIFY(ld.addMediaDevice(b.get()));
    QCOMPARE(ld.primaryDevice(), b.get());
    QCOMPARE(ld.secondaryDevice(), cam.get());

    const QVariantMap d = ld.getDetails();
    QCOMPARE(d.value("id").toString(), QString("3f5b:4074-aa_3.2"));
    QCOMPARE(d.value("attached_id").toString(), QString("3f5b:4079-aa_3.1"));
    QCOMPARE(d.value("attached_name").toString(), QString("Cam"));
    QCOMPARE(d.value("serial_number").toString(), QString("camserial"));
    QCOMPARE(d.value("uvc_path").toString(), QString("3f5b:4079-aa_3.1/video0"));
    QCOMPARE(d.value("usb_speed").toInt(), 0);
    QStringList caps = d.value("caps").toStringList();
    caps.sort();
    QCOMPARE(caps, (QStringList{"uac", "uvc"}));
    QCOMPARE(d.value("is_pairing").toBool(), false);
    QCOMPARE(d.value("is_incomplete").toBool(), false);
    QCOMPARE(cam->logicalDevice(), &ld);
}

void TestLogicalDevice::secondCameraRefused()
{
    auto a = camera("3f5b:4068-aa_1", "a");
    auto b = camera("3f5b:4068-aa_2", "b");
    auto c = bar("3f5b:4074-aa_3", "c");
    auto e = bar("3f5b:4074-aa_4", "e");
    LogicalDevice ld("aa_1", "a", {"a"});
    QVERIFY(!ld.addMediaDevice(nullptr));
    QVERIFY(ld.addMediaDevice(a.get()));
    QVERIFY(!ld.addMediaDevice(b.get()));
    QCOMPARE(ld.mediaDevices().size(), 1);
    QVERIFY(ld.addMediaDevice(c.get()));
    QVERIFY(!ld.addMediaDevice(e.get())); // secondary exists
    QCOMPARE(ld.mediaDevices().size(), 2);
}

void TestLogicalDevice::removeKeepsOrderAndDetails()
{
    auto cam = camera("3f5b:4079-aa_3.1", "camserial");
    auto b = bar("3f5b:4074-aa_3.2", "barserial");
    LogicalDevice ld("aa_3.2", "barserial", {"barserial"});
    QVERIFY(ld.addMediaDevice(b.get()));
    // The camera half coming (back) during an update leaves the session's state alone; only
    // a primary arriving resets it.
    ld.setFwUpgradeState(zmd::fw::UpgradeState::Installing);
    QVERIFY(ld.addMediaDevice(cam.get()));
    QCOMPARE(ld.fwUpgradeState(), zmd::fw::UpgradeState::Installing);
    QVERIFY(b->isUpgrading());
    QVERIFY(!cam->isUpgrading());
    QCOMPARE(ld.primaryDevice(), b.get());
    QVERIFY(!ld.removeMediaDevice("nope"));
    QVERIFY(ld.removeMediaDevice(b->id()));
    QCOMPARE(ld.primaryDevice(), cam.get());
    QCOMPARE(ld.getDetails().value("id").toString(), cam->id());
    // The name is remembered for the removal report.
    QCOMPARE(ld.name(), QString("Cam"));
}

void TestLogicalDevice::restartLocksBothHalves()
{
    auto cam = camera("3f5b:4079-aa_3.1", "s");
    auto b = bar("3f5b:4074-aa_3.2", "s");
    LogicalDevice ld("aa_3.2", "s", {"s"});
    ld.addMediaDevice(b.get());
    ld.addMediaDevice(cam.get());
    QSignalSpy locked(&ld, &LogicalDevice::lockChanged);
    emit cam->deviceWillRestart(false); // secondary alone
    QCOMPARE(ld.lockCount(), 1);
    QVERIFY(!ld.hasUnlocker("aa_3.1"));
    ld.unlockDevice(cam->id());
    emit b->deviceWillRestart(true); // primary: both halves, with watchdogs
    QCOMPARE(ld.lockCount(), 2);
    QVERIFY(ld.hasUnlocker("aa_3.1"));
    QVERIFY(ld.hasUnlocker("aa_3.2"));
    QCOMPARE(locked.count(), 3); // true, false, true
    // A device coming back consumes one lock and its watchdog.
    ld.removeMediaDevice(cam->id());
    ld.addMediaDevice(cam.get());
    QCOMPARE(ld.lockCount(), 1);
    QVERIFY(!ld.hasUnlocker("aa_3.1"));
}

void TestLogicalDevice::lockRules()
{
    LogicalDevice ld("aa_1", "s", {"s"});
    QSignalSpy changed(&ld, &LogicalDevice::lockChanged);
    ld.unlockDevice("3f5b:4068-aa_1"); // nothing to unlock
    QCOMPARE(ld.lockCount(), 0);
    ld.lock("3f5b:4068-aa_1", 25000);
    ld.lock("3f5b:4068-aa_1", 25000); // same unlocker, second lock
    ld.lock("3f5b:4068-aa_1", 25000); // ignored at two
    QCOMPARE(ld.lockCount(), 2);
    QVERIFY(ld.hasUnlocker("aa_1"));
    QCOMPARE(changed.count(), 1);
    // Its one return releases both: the second lock would otherwise stay with no watchdog left.
    QSignalSpy decremented(&ld, &LogicalDevice::lockDecremented);
    ld.unlockDevice("3f5b:4068-aa_1");
    QVERIFY(!ld.isLocked());
    QVERIFY(!ld.hasUnlocker("aa_1"));
    QCOMPARE(decremented.count(), 2);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toBool(), false);

    // A location that holds no lock releases one of another's, as a return always did; the
    // other keeps its watchdog.
    ld.lock("3f5b:4068-aa_1", 25000);
    ld.lock("3f5b:4068-aa_2", 25000);
    ld.unlockDevice("3f5b:4068-aa_3");
    QCOMPARE(ld.lockCount(), 1);
    QVERIFY(ld.hasUnlocker("aa_1"));
    ld.unlockDevice("3f5b:4068-aa_1");
    QVERIFY(!ld.isLocked());
}

void TestLogicalDevice::restartAnnouncedTwiceEndsWithItsWatchdog()
{
    // The bar's change restarts its camera: the camera announces its restart, then the bar
    // announces that the camera restarts. When the camera is too slow for the watchdog, the
    // watchdog must release the device for good.
    auto cam = camera("3f5b:4079-aa_3.1", "s");
    auto b = bar("3f5b:4074-aa_3.2", "s");
    LogicalDevice ld("aa_3.2", "s", {"s"});
    ld.addMediaDevice(b.get());
    ld.addMediaDevice(cam.get());
    emit cam->deviceWillRestart(true);
    emit b->deviceWillRestart(true);
    QCOMPARE(ld.lockCount(), 2);
    ld.removeMediaDevice(cam->id());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Forcing unlock for device \"3f5b:4079"));
    QTRY_VERIFY_WITH_TIMEOUT(!ld.isLocked(), 10000);
    QVERIFY(!ld.hasUnlocker("aa_3.1"));
    // Back later: nothing left to release, and it is a member again.
    QVERIFY(ld.addMediaDevice(cam.get()));
    QVERIFY(!ld.isLocked());
    QCOMPARE(ld.mediaDevices().size(), 2);
}

void TestLogicalDevice::watchdogForcesUnlock()
{
    // ZVX_TIME_FACTOR (set for this test) shrinks the 25 s watchdog.
    auto cam = camera("3f5b:4068-aa_1", "s");
    LogicalDevice ld("aa_1", "s", {"s"});
    ld.addMediaDevice(cam.get());
    emit cam->deviceWillRestart(true);
    QVERIFY(ld.isLocked());
    ld.removeMediaDevice(cam->id()); // it went away and does not come back
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Forcing unlock for device"));
    QTRY_VERIFY_WITH_TIMEOUT(!ld.isLocked(), 5000);

    // With no time-out the lock holds until the device is back.
    QVERIFY(ld.addMediaDevice(cam.get()));
    emit cam->deviceWillRestart(false);
    ld.removeMediaDevice(cam->id());
    QTest::qWait(zmd::scaledMs(25000) + 100);
    QVERIFY(ld.isLocked());
    ld.addMediaDevice(cam.get());
    QVERIFY(!ld.isLocked());
}

void TestLogicalDevice::unlockCallbackAfterReconnections()
{
    LogicalDevice ld("aa_1", "s", {"s"});
    int calls = 0;
    ld.lock("3f5b:4068-aa_1", 0);
    ld.lock("3f5b:4068-aa_2", 0);
    ld.setUnlockCallback(2, [&] { ++calls; });
    ld.unlockDevice("3f5b:4068-aa_1");
    QCOMPARE(calls, 0);
    ld.unlockDevice("3f5b:4068-aa_2");
    QCOMPARE(calls, 1);
}

void TestLogicalDevice::usageTypesAndCaps()
{
    // A HID interface whose pages serve usage type 0 maps it; caps follow the interface types.
    backend->descriptions << fake::camera("cam", "4068", "s", "1");
    hid->enumerate();
    auto cam = std::make_unique<CameraDevice>("3f5b:4068-aa_1", hid.get(), uvc.get());
    QSignalSpy usage(cam.get(), &CompositeDevice::usageTypeAdded);
    QVERIFY(cam->addInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    QCOMPARE(usage.count(), 3); // 0 (FF00), 1 (FF01), 2 (FF01 or FF00)
    QVERIFY(!cam->addInterface(usb::InterfaceType::HID, {{"path", "cam/none"}}));
    QVERIFY(!cam->addInterface(usb::InterfaceType::UAC, {{"path", ""}}));
    QCOMPARE(cam->getDetails().value("caps").toStringList(), QStringList{"hid"});
    QCOMPARE(cam->getDetails().value("usb_speed").toInt(), usb::kSpeedUnknown);
    QVERIFY(cam->removeInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    QVERIFY(cam->getDetails().value("caps").toStringList().isEmpty());
    QVERIFY(!cam->hasInterfaces());
}

void TestLogicalDevice::interfaceRules()
{
    // One camera with a HID node of a foreign page, one of the vendor page, video and audio.
    backend->descriptions << QJsonObject{
        {"id", "multi"}, {"vid", "3f5b"}, {"pid", "4068"}, {"serial", "s"}, {"port_chain", "1"},
        {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"}, {"usage_pages", QJsonArray{0x000C}}},
                                  QJsonObject{{"node", "hid1"}, {"kind", "hid"}, {"usage_pages", QJsonArray{0xFF00}}},
                                  QJsonObject{{"node", "video0"}, {"kind", "uvc"}},
                                  QJsonObject{{"node", "video1"}, {"kind", "uvc"}}}}};
    hid->enumerate();
    CameraDevice cam("3f5b:4068-aa_1", hid.get(), uvc.get());
    QSignalSpy usage(&cam, &CompositeDevice::usageTypeAdded);
    ThreadSpy changed(&cam, &CompositeDevice::detailsChanged); // the firmware query's ends on the worker

    // A page that serves no usage type: stored, but maps nothing.
    QVERIFY(cam.addInterface(usb::InterfaceType::HID, {{"path", "multi/hid0"}, {"name", "Ignored"}, {"usb_speed", 1}}));
    QCOMPARE(usage.count(), 0);
    QVERIFY(cam.hidInterface(usb::hid::Primary).path.isEmpty());
    QCOMPARE(cam.name(), QString()); // names come from video and audio records only
    QCOMPARE(cam.usbSpeed(), 1);
    // A second HID interface serves usage types 0 and 2.
    QVERIFY(cam.addInterface(usb::InterfaceType::HID, {{"path", "multi/hid1"}, {"usb_speed", 0}}));
    QCOMPARE(usage.count(), 2);
    QCOMPARE(cam.usbSpeed(), 1); // a known speed is kept for non-video interfaces
    QCOMPARE(cam.hidInterface(usb::hid::Primary).path, QString("multi/hid1"));
    QCOMPARE(cam.hidInterface(usb::hid::Combined).usagePage, quint16(0xFF00));
    // The video interface's speed, name and serial number win; a second one is refused.
    QVERIFY(cam.addInterface(usb::InterfaceType::UVC,
                             {{"path", "multi/video0"}, {"name", "Lumo K4"}, {"serial_number", "SN"}, {"usb_speed", 0}}));
    QCOMPARE(cam.usbSpeed(), 0);
    QCOMPARE(cam.name(), QString("Lumo K4"));
    QVERIFY(!cam.addInterface(usb::InterfaceType::UVC, {{"path", "multi/video1"}, {"name", "Other"}}));
    QCOMPARE(cam.getDetails().value("uvc_path").toString(), QString("multi/video0"));
    QCOMPARE(cam.getDetails().value("serial_number").toString(), QString("SN"));
    QVERIFY(!cam.addInterface(usb::InterfaceType::Unsupported, {{"path", "multi/x"}}));

    // Removing one of two HID interfaces keeps "hid"; removing the last drops it.
    changed.clear();
    QVERIFY(cam.removeInterface(usb::InterfaceType::HID, {{"path", "multi/hid0"}}));
    QVERIFY(!cam.removeInterface(usb::InterfaceType::HID, {{"path", "multi/hid0"}}));
    QCOMPARE(changed.count(), 1);
    QVERIFY(cam.getDetails().value("caps").toStringList().contains("hid"));
    QVERIFY(cam.removeInterface(usb::InterfaceType::HID, {{"path", "multi/hid1"}}));
    QCOMPARE(cam.getDetails().value("caps").toStringList(), QStringList{"uvc"});
    // Usage-type mappings are not revisited: coming back maps nothing new.
    QVERIFY(cam.addInterface(usb::InterfaceType::HID, {{"path", "multi/hid1"}}));
    QCOMPARE(usage.count(), 2);
    QCOMPARE(cam.hidInterface(usb::hid::Primary).path, QString("multi/hid1"));
    // The firmware query started above answers on the worker: let it end and its signal
    // arrive before the spies go.
    cam.stopWorkers();
    QCoreApplication::sendPostedEvents();
}

void TestLogicalDevice::firmwareSessionOfPairedBar()
{
    auto cam = camera("3f5b:4079-aa_3.1", "s");
    auto b = bar("3f5b:4074-aa_3.2", "s");
    LogicalDevice ld("aa_3.2", "s", {"s"});
    ld.addMediaDevice(b.get());
    ld.addMediaDevice(cam.get());
    QSignalSpy state(&ld, &LogicalDevice::deviceStateChanged);
    QSignalSpy done(&ld, &LogicalDevice::fwUpgradeCompleted);
    QSignalSpy failed(&ld, &LogicalDevice::fwUpgradeErrorOccured);
    QSignalSpy error(&ld, &LogicalDevice::errorStringChanged);
    QSignalSpy progress(&ld, &LogicalDevice::fwUpgradeProgressChanged);

    ld.startFirmwareUpgradeSession();
    ld.startFirmwareUpgradeSession(); // already upgrading
    QCOMPARE(state.count(), 1);
    QCOMPARE(ld.deviceState(), zmd::DeviceState::Upgrading);
    // A paired bar expects three reconnections: camera, bar, camera again.
    ld.lock(cam->id(), 0);
    ld.lock(b->id(), 0);
    ld.unlockDevice(cam->id());
    ld.unlockDevice(b->id());
    QCOMPARE(done.count(), 0);
    ld.lock(cam->id(), 0);
    ld.unlockDevice(cam->id());
    QCOMPARE(done.count(), 1);
    QCOMPARE(error.last().at(0).toString(), QString());
    QCOMPARE(ld.deviceState(), zmd::DeviceState::Idle);

    // The audio install watchdog ends a session that never sees its reconnections. The bar
    // left and is still away; the camera restarted but its return was never seen.
    ld.startFirmwareUpgradeSession();
    ld.lock(b->id(), 0);
    ld.lock(cam->id(), 0);
    ld.setFwUpgradeState(zmd::fw::UpgradeState::Uploading);
    ld.setFwUpgradeState(zmd::fw::UpgradeState::Blackboxed);
    QCOMPARE(progress.at(progress.count() - 2).at(0).toInt(), 0);
    QCOMPARE(progress.last().at(0).toInt(), -1);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
    QCOMPARE(error.last().at(0).toString(), QString("A device failed to connect after upgrade."));
    QCOMPARE(ld.deviceState(), zmd::DeviceState::Idle);
    QCOMPARE(done.count(), 1);
    // Nothing stays locked, and a late return neither completes the failed session nor
    // leaves a lock behind.
    QVERIFY(!ld.isLocked());
    ld.unlockDevice(b->id());
    QCOMPARE(ld.lockCount(), 0);
    QCOMPARE(done.count(), 1);

    // A session ended by an error does not fail a second time when the install time runs out.
    ld.setFwUpgradeState(zmd::fw::UpgradeState::None);
    ld.startFirmwareUpgradeSession();
    ld.setFwUpgradeState(zmd::fw::UpgradeState::Blackboxed);
    ld.lock(b->id(), 0);
    ld.reportFwUpgradeError("Install failed");
    QCOMPARE(failed.count(), 2);
    QVERIFY(!ld.isLocked());
    QTest::qWait(zmd::scaledMs(240000) + 300);
    QCOMPARE(failed.count(), 2);
    QCOMPARE(error.last().at(0).toString(), QString("Install failed"));
}

void TestLogicalDevice::factoryResetTakesItsTurnOnTheWorker()
{
    backend->descriptions << fake::camera("cam", "4068", "s", "1");
    // Answers every command with its request byte + 1 (the microphone query with 17) and a
    // zero status.
    backend->responder = [](const QString &, const QByteArray &r) -> QList<QByteArray> {
        if (r.size() < 7)
            return {};
        QByteArray ack(64, '\0');
        ack[0] = char(0xAA), ack[1] = char(0xBB), ack[2] = char(0xCC), ack[3] = r[3];
        ack[4] = char(quint8(r[4]) == 0x17 ? 0x17 : quint8(r[4]) + 1);
        return {ack};
    };
    hid->enumerate();
    auto cam = camera("3f5b:4068-aa_1", "s");
    QVERIFY(cam->addInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    LogicalDevice ld("aa_1", "s", {"s"});
    QVERIFY(ld.addMediaDevice(cam.get()));
    QSignalSpy restart(cam.get(), &CompositeDevice::deviceWillRestart);
    // Not while an update is under way.
    ld.startFirmwareUpgradeSession();
    QVERIFY(!ld.resetFactoryParameters());
    QVERIFY(backend->written.isEmpty());
    ld.reportFwUpgradeError("stopped");

    cam->get_microphoneActive();
    QSignalSpy finished(&ld, &LogicalDevice::factoryResetFinished);
    QVERIFY(ld.resetFactoryParameters());
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(ld.deviceState(), zmd::DeviceState::FactoryResetting);
    QList<int> order;
    for (const QByteArray &w : backend->written)
        order << quint8(w[4]);
    // The queued microphone query went out before the reset's commands.
    QCOMPARE(order, (QList<int>{0x17, 0x98, 0xA0}));
    QCOMPARE(restart.count(), 1);
    // The camera never leaves here: its watchdog releases it and the reset is over.
    QTRY_COMPARE(ld.deviceState(), zmd::DeviceState::Idle);

    // Waiting for the worker from one of its own tasks runs the exchange at once.
    std::atomic<int> nested{0};
    cam->runOnHidPool([&] { nested = cam->runOnHidPoolAndWait([] { return true; }) ? 1 : 2; });
    QTRY_COMPARE(nested.load(), 1);
}

void TestLogicalDevice::factoryResetDoesNotWaitForTheWorker()
{
    backend->descriptions << fake::camera("cam", "4068", "s", "1");
    // The microphone query is never answered (each takes its three reads); the reset's
    // commands are, with the status resetStatus.
    std::atomic<int> resetStatus{0};
    backend->responder = [&](const QString &, const QByteArray &r) -> QList<QByteArray> {
        if (r.size() < 7 || quint8(r[4]) == 0x16)
            return {};
        QByteArray ack(64, '\0');
        ack[0] = char(0xAA), ack[1] = char(0xBB), ack[2] = char(0xCC), ack[3] = r[3];
        ack[4] = char(quint8(r[4]) + 1);
        ack[7] = char(quint8(r[4]) == 0xA0 ? resetStatus.load() : 0);
        return {ack};
    };
    hid->enumerate();
    auto cam = camera("3f5b:4068-aa_1", "s");
    QVERIFY(cam->addInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    LogicalDevice ld("aa_1", "s", {"s"});
    QVERIFY(ld.addMediaDevice(cam.get()));
    QSignalSpy finished(&ld, &LogicalDevice::factoryResetFinished);
    QSignalSpy state(&ld, &LogicalDevice::deviceStateChanged);

    // Ten reads whose acknowledgements never come are queued first: the call returns at once,
    // before the reset's commands went out.
    for (int i = 0; i < 10; ++i)
        cam->get_microphoneActive();
    QVERIFY(ld.resetFactoryParameters());
    {
        QMutexLocker l(&backend->mutex);
        for (const QByteArray &w : std::as_const(backend->written))
            QVERIFY(quint8(w[4]) != 0x98 && quint8(w[4]) != 0xA0);
    }
    QCOMPARE(state.count(), 0);
    QVERIFY(finished.wait(15000));
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(state.count(), 1);
    QCOMPARE(ld.deviceState(), zmd::DeviceState::FactoryResetting);
    QTRY_COMPARE(ld.deviceState(), zmd::DeviceState::Idle);

    // Refused by the camera: reported by the signal, the state stays.
    resetStatus = 3;
    finished.clear();
    state.clear();
    QVERIFY(ld.resetFactoryParameters());
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QCOMPARE(state.count(), 0);

    // A camera that goes before its turn still gets an answer.
    for (int i = 0; i < 3; ++i)
        cam->get_microphoneActive();
    finished.clear();
    QVERIFY(ld.resetFactoryParameters());
    ld.removeMediaDevice(cam->id());
    cam.reset();
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
}

void TestLogicalDevice::barPartnerFollowsMembers()
{
    // The bar reaches its camera through the camera's guard, which the camera closes once its
    // workers have stopped: a holder sees it gone instead of a freed object.
    auto b = bar("3f5b:4074-aa_3.2", "s");
    auto cam = camera("3f5b:4079-aa_3.1", "s");
    std::shared_ptr<DeviceGuard> guard = cam->guard();
    QCOMPARE(guard->lock().device(), cam.get());
    {
        LogicalDevice ld("aa_3.2", "s", {"s"});
        QVERIFY(ld.addMediaDevice(b.get()));
        QVERIFY(ld.addMediaDevice(cam.get()));
        QVERIFY(ld.removeMediaDevice(cam->id()));
    }
    cam.reset();
    QVERIFY(!guard->lock());
    // A holder on another thread keeps the camera until it lets go: the camera stops its
    // workers, then waits for the holder before it is freed.
    auto other = camera("3f5b:4079-aa_4.1", "s");
    std::shared_ptr<DeviceGuard> otherGuard = other->guard();
    std::atomic<bool> holding{false};
    std::atomic<bool> sawDestroying{false};
    std::thread holder([&] {
        const DeviceGuard::Lock l = otherGuard->lock();
        holding = true;
        auto *held = static_cast<CameraDevice *>(l.device());
        QDeadlineTimer deadline(5000);
        while (!held->isDestroying() && !deadline.hasExpired())
            QThread::msleep(1);
        sawDestroying = held->isDestroying();
    });
    QTRY_VERIFY(holding.load());
    other.reset();
    holder.join();
    QVERIFY(sawDestroying.load());
    QVERIFY(!otherGuard->lock());
}

QTEST_GUILESS_MAIN(TestLogicalDevice)
#include "test_logicaldevice.moc"

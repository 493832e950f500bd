// The device controller against the emulator: pairing, interface rules, restarts, camera
// commands read back from the emulated camera, failure values and teardown.

#include "support/emulator.h"
#include "support/logcapture.h"
#include "support/threadspy.h"

#include "devices/bar/bardevice.h"
#include "devices/camera/cameradevice.h"
#include "devices/devicecontroller_p.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/devicecontroller.h"

#include <QMutex>
#include <QSignalSpy>

#include <climits>

namespace {
// A camera restart the test checks things inside of: 600 ms scaled, long enough for a loaded
// machine to look before the camera is back, well inside the host's 1.25 s (scaled) watchdog.
constexpr int kRestartToWatchMs = 12000;

// Counts the captured log entries that contain needle; init() clears the capture, so each count
// covers only the current test function or data row.
int logCount(const QString &needle)
{
    return logcapture::count(needle);
}
} // namespace

// Each slot gets its own emulator, USB backend and controller from init(), and cleanup() destroys
// them. Counts of devices, signals and log entries therefore start from zero in every test.
class TestDevModelSystem : public QObject {
    Q_OBJECT
private slots:
    // The log capture is installed once for the whole run; init() only empties it.
    void initTestCase();
    // Rebuilds the whole stack before every test function and every data row. The emulator must
    // start first, because the backend connects to its socket path. The controller is built on
    // that backend and starts monitoring before it enumerates. Test bodies plug their devices only
    // after this, so those devices reach the controller while it is monitoring.
    void init();
    // Teardown runs in reverse order of construction. The controller holds a reference to
    // *backend, so it must go before the backend, and the backend before the emulator it talks to.
    void cleanup();
    void defaultScene();
    void pairing_data();
    void pairing();
    void loneBarHalfTimesOut();
    void priority4ReuseAfterRestart();
    void priority4KeepsARestartingCamerasDevice();
    void refusedDeviceIsStillListed();
    void cameraKindFromCatalog_data();
    void cameraKindFromCatalog();
    void hidAloneIsHeldBack();
    void recoveryCameraFromHid();
    void ignoredUacNeverShows();
    void restartOnMaxZoomChange();
    void cameraCommands();
    void factoryReset();
    void reconnectAndDisconnect();
    void firmwareProtection();
    void protectionHeldWhileAnotherUpdates();
    void unansweredCommandGivesFailureValue();
    void featureNotSupportedGate();
    void unplugDuringLongTask_data();
    void unplugDuringLongTask();
    void barGoneDuringSettingsExchange_data();
    void barGoneDuringSettingsExchange();

private:
    // Returns the first listed id whose own vid_pid equals vidPid, or whose attached_id starts
    // with it, optionally narrowed by serial number. Returns an empty string when nothing matches.
    QString findId(const QString &vidPid, const QString &serial = {}) const;
    QVariantMap details(const QString &id) const { return ctrl->getVolatileDetails(id); }
    // Waits up to 20 s for exactly count logical devices, then lets late interface events settle.
    void waitForDevices(int count);

    // Owns the emulated bus; tests plug, unplug, inject faults and read device state through it.
    std::unique_ptr<Emulator> emu;
    // Connected to the emulator's socket; ctrl holds a reference to it.
    std::unique_ptr<usb::Backend> backend;
    // The controller under test.
    std::unique_ptr<DeviceController> ctrl;
};

void TestDevModelSystem::initTestCase()
{
    logcapture::install();
}

void TestDevModelSystem::init()
{
    logcapture::clear();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
}

void TestDevModelSystem::cleanup()
{
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestDevModelSystem::findId(const QString &vidPid, const QString &serial) const
{
    // Walks the ids in the controller's order and reads each device's details afresh, so a pairing
    // that has just completed is seen.
    for (const QString &id : ctrl->getDeviceIds()) {
        const QVariantMap d = ctrl->getVolatileDetails(id);
        // The attached_id test lets a camera half that is merged into a bar be found through the
        // bar's entry. For example, "3f5b:4079" finds a bar whose attached_id begins "3f5b:4079-".
        if (d.value("vid_pid").toString() != vidPid && !d.value("attached_id").toString().startsWith(vidPid))
            continue;
        // An empty serial accepts the first device that matches vidPid.
        if (serial.isEmpty() || d.value("serial_number").toString() == serial)
            return id;
    }
    return {};
}

void TestDevModelSystem::waitForDevices(int count)
{
    // Requires the exact count. A controller that briefly overshoots the target and then drops
    // back still passes, as long as the target count holds when the 20 s polling checks it.
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->getDeviceIds().size(), count, 20000);
    // Let the last interface events of the plug settle.
    QTest::qWait(100);
}

// Four USB devices are plugged, but only three logical devices are expected. t3audio and t3cam
// share serial ST3B0042, and their two hub keys are swapped, so they merge into one bar.
void TestDevModelSystem::defaultScene()
{
    QVERIFY(emu->plug(cameraDevice("cam1", "4068", "LK4A0012", "2", "usb2-port2", "usb1-port2")));
    QVERIFY(emu->plug(barAudioDevice("t3audio", "4074", "ST3B0042", "3.2", "usb1-port3", "usb2-port3")));
    QVERIFY(emu->plug(cameraDevice("t3cam", "4079", "ST3B0042", "3.1", "usb2-port3", "usb1-port3")));
    QVERIFY(emu->plug(barAudioDevice("t1", "4060", "ST1C0007", "4", "usb1-port4", "usb2-port4")));
    // Plugging only queues the device on the bus, so the test waits for the controller to list all
    // three.
    waitForDevices(3);
    // The count can reach three before the camera half is attached. This waits until the bar's
    // attached_id is filled, that is, until pairing has completed.
    QTRY_VERIFY(!findId("3f5b:4074").isEmpty() && !ctrl->getVolatileDetails(findId("3f5b:4074")).value("attached_id").toString().isEmpty());

    const QString camId = findId("3f5b:4068");
    const QString t3 = findId("3f5b:4074");
    const QString t1 = findId("3f5b:4060");
    QVERIFY(!camId.isEmpty() && !t3.isEmpty() && !t1.isEmpty());

    QCOMPARE(ctrl->getDeviceType(camId), zmd::DeviceType::Camera);
    QCOMPARE(ctrl->getDeviceType(t3), zmd::DeviceType::Bar);
    QCOMPARE(ctrl->getDeviceType(t1), zmd::DeviceType::Bar);

    const QVariantMap cam = details(camId);
    QCOMPARE(cam.value("name").toString(), QString("Lumo K4"));
    QCOMPARE(cam.value("serial_number").toString(), QString("LK4A0012"));
    QCOMPARE(cam.value("usb_speed").toInt(), 0);
    // The firmware information is read on the first request and shows up as "fw_upgrade".
    QTRY_VERIFY(details(camId).value("caps").toStringList().contains("fw_upgrade"));
    QCOMPARE(details(camId).value("fw_info").toMap().value("fw_version").toString(), QString("1.1.4"));
    // fw_upgrade is not only present but is the first entry in the caps list.
    QCOMPARE(details(camId).value("caps").toStringList().first(), QString("fw_upgrade"));

    const QVariantMap bar = details(t3);
    QCOMPARE(bar.value("name").toString(), QString("Sonra T3"));
    // The bar's attached_id names the camera half's vid:pid followed by a dash.
    QVERIFY(bar.value("attached_id").toString().startsWith("3f5b:4079-"));
    QCOMPARE(bar.value("serial_number").toString(), QString("ST3B0042"));
    // The bar exposes a video path because its camera half is attached.
    QVERIFY(!bar.value("uvc_path").toString().isEmpty());
    QCOMPARE(bar.value("is_pairing").toBool(), false);
    for (const char *cap : {"hid", "uvc", "uac"})
        QVERIFY2(bar.value("caps").toStringList().contains(cap), cap);
    // The details report serial "ST3B0042", while getSerialNumber returns the same serial in lower
    // case.
    QCOMPARE(ctrl->getSerialNumber(t3), QString("st3b0042"));
    // getCameraDevice is non-null for the bar, which has an attached camera half, and null for t1,
    // which has none.
    QVERIFY(ctrl->getCameraDevice(t3));
    QVERIFY(!ctrl->getCameraDevice(t1));

    // A T1 is no pairing product: it waits for nobody.
    QCOMPARE(details(t1).value("is_pairing").toBool(), false);
    QCOMPARE(details(t1).value("is_incomplete").toBool(), false);
    // The comparison covers both membership and order: exactly hid then uac, with no uvc.
    QCOMPARE(details(t1).value("caps").toStringList(), (QStringList{"hid", "uac"}));

    // Unplugging the camera half leaves the bar; unplugging the camera removes its device.
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);
    QVERIFY(emu->unplug("cam1"));
    QTRY_COMPARE(removed.count(), 1);
    // deviceRemoved carries the logical id first and the display name second.
    QCOMPARE(removed.at(0).at(0).toString(), camId);
    QCOMPARE(removed.at(0).at(1).toString(), QString("Lumo K4"));
    QVERIFY(emu->unplug("t3cam"));
    // Losing t3cam clears the bar's attached_id but keeps the bar itself. The ids left are the bar
    // and t1, so the count is 2.
    QTRY_VERIFY(details(t3).value("attached_id").toString().isEmpty());
    QCOMPARE(ctrl->getDeviceIds().size(), 2);
}

// first and second are plugged in that order. logicalDevices is the number of entries expected
// afterwards, where 1 means the two halves merged. method is the pairing method the log must name
// exactly once; an empty method skips that check.
void TestDevModelSystem::pairing_data()
{
    QTest::addColumn<QJsonObject>("first");
    QTest::addColumn<QJsonObject>("second");
    QTest::addColumn<int>("logicalDevices");
    QTest::addColumn<QString>("method");

    // Same serial S1 while location and hub keys all differ, so only the serial can join them.
    QTest::newRow("bar halves by serial")
        << barAudioDevice("a", "4074", "S1", "3.2", "h1", "h2") << cameraDevice("b", "4079", "S1", "9.1", "x1", "x2")
        << 1 << "serial number";
    // Serials differ (S1 and S2), but the locations are "5" and "5.1".
    QTest::newRow("by location") << barAudioDevice("a", "4074", "S1", "5", "h1", "h2")
                                 << cameraDevice("b", "4079", "S2", "5.1", "x1", "x2") << 1 << "location";
    // The bar's first hub key is the camera's second key and the reverse; the log names
    // usb2-port6.
    QTest::newRow("crossed hub keys") << barAudioDevice("a", "4074", "S1", "6.2", "usb1-port6", "usb2-port6")
                                      << cameraDevice("b", "4079", "S2", "7.1", "usb2-port6", "usb1-port6") << 1
                                      << "pairing key:usb2-port6";
    // The same crossed keys as the previous row, but with product id 4061 for the audio half. The
    // halves remain separate, and no pairing method is checked.
    QTest::newRow("T2 and T3 with matching keys stay apart")
        << barAudioDevice("a", "4061", "S1", "6.2", "usb1-port6", "usb2-port6")
        << cameraDevice("b", "4079", "S2", "7.1", "usb2-port6", "usb1-port6") << 2 << "";
    // Two cameras with the same serial give two logical devices, yet the log is still expected to
    // report one serial-number pairing.
    QTest::newRow("second camera gets its own logical device")
        << cameraDevice("a", "4079", "S1", "3.1", "h1", "h2") << cameraDevice("b", "4079", "S1", "8.1", "x1", "x2")
        << 2 << "serial number";
}

void TestDevModelSystem::pairing()
{
    QFETCH(QJsonObject, first);
    QFETCH(QJsonObject, second);
    QFETCH(int, logicalDevices);
    QFETCH(QString, method);
    // The spy exists before the first plug, so it counts every deviceAdded of the row.
    ThreadSpy added(ctrl.get(), &DeviceController::deviceAdded);
    QVERIFY(emu->plug(first));
    // The first half is waited for, so the second always arrives after the first one is listed.
    // This is the order in which pairing is tested here.
    waitForDevices(1);
    QVERIFY(emu->plug(second));
    if (logicalDevices == 2) {
        waitForDevices(2);
        // Each camera was announced on its own, and neither carries an attached half.
        QCOMPARE(added.count(), 2);
        for (const QString &id : ctrl->getDeviceIds())
            QVERIFY(details(id).value("attached_id").toString().isEmpty());
    } else {
        const QString id = ctrl->getDeviceIds().value(0);
        // Only one id ever exists in this branch, so the test polls that id for the merge.
        QTRY_VERIFY(!details(id).value("attached_id").toString().isEmpty());
        QCOMPARE(ctrl->getDeviceIds().size(), 1);
        // The second half joins the existing device without a further deviceAdded.
        QCOMPARE(added.count(), 1);
        // In every merging row the first device plugged is the bar's audio half, so the merged
        // device is a bar.
        QCOMPARE(ctrl->getDeviceType(id), zmd::DeviceType::Bar);
    }
    if (!method.isEmpty())
        QVERIFY2(logCount("Pairing successful using method: \"" + method + "\"") == 1, qPrintable(method));
}

void TestDevModelSystem::loneBarHalfTimesOut()
{
    QVariantMap atAdd;
    // This snapshot is taken inside the deviceAdded handler, so it records the flags at the moment
    // of the announcement and not after the pairing wait.
    connect(ctrl.get(), &DeviceController::deviceAdded, this, [&](const QString &id) { atAdd = details(id); });
    QVERIFY(emu->plug(barAudioDevice("a", "4074", "S1", "3.2", "h1", "h2")));
    waitForDevices(1);
    QCOMPARE(atAdd.value("is_pairing").toBool(), true);
    QCOMPARE(atAdd.value("is_incomplete").toBool(), false);
    const QString id = ctrl->getDeviceIds().value(0);
    // Within 5 s an unpartnered half is marked incomplete and stops counting as pairing, while
    // remaining a bar.
    QTRY_VERIFY_WITH_TIMEOUT(details(id).value("is_incomplete").toBool(), 5000);
    QCOMPARE(details(id).value("is_pairing").toBool(), false);
    QCOMPARE(ctrl->getDeviceType(id), zmd::DeviceType::Bar);
    // The partner arriving late still pairs and clears both flags.
    QVERIFY(emu->plug(cameraDevice("b", "4079", "S1", "3.1", "h2", "h1")));
    QTRY_VERIFY(!details(id).value("attached_id").toString().isEmpty());
    QCOMPARE(details(id).value("is_incomplete").toBool(), false);
}

void TestDevModelSystem::priority4ReuseAfterRestart()
{
    // A pairable camera with nothing to be recognised by (no serial, no hub keys).
    QJsonObject cam = cameraDevice("t3cam", "4079", "", "8.1");
    // With a 4 s restart, the controller sees the camera leave the bus and come back.
    cam.insert("restart_ms", 4000); // long enough for the drop-off to be seen
    QVERIFY(emu->plug(cam));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);
    ThreadSpy lock(ctrl.get(), &DeviceController::deviceLockChanged);
    // Changing the max zoom makes the emulated camera restart. The restart is seen as a lock
    // (true), followed by an unlock (false) once the camera has returned.
    ctrl->setEPtzMaxZoom(id, 2);
    QTRY_COMPARE(lock.count(), 2); // locked, then back
    QCOMPARE(lock.at(0).at(1).toBool(), true);
    QCOMPARE(lock.at(1).at(1).toBool(), false);
    // The returning camera refills the same logical device. It is never removed, the id list is
    // unchanged, and the log names the "empty logical device" method once.
    QCOMPARE(removed.count(), 0);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{id});
    QCOMPARE(logCount("Pairing successful using method: \"empty logical device\""), 1);
    // The emulator's state confirms that the new zoom value was applied before the restart.
    QCOMPARE(emu->state("t3cam").value("max_zoom").toInt(), 2);
}

void TestDevModelSystem::priority4KeepsARestartingCamerasDevice()
{
    QJsonObject k4 = cameraDevice("k4", "4068", "LK4A0012", "2");
    // The restart is long enough for the bar half plugged below to arrive while the camera is
    // still away.
    k4.insert("restart_ms", kRestartToWatchMs);
    QVERIFY(emu->plug(k4));
    waitForDevices(1);
    const QString camId = ctrl->getDeviceIds().value(0);
    ThreadSpy lock(ctrl.get(), &DeviceController::deviceLockChanged);
    ctrl->setEPtzMaxZoom(camId, 3);
    QTRY_COMPARE(lock.count(), 1);
    // The test waits until the camera's logical device has no media devices left. From then on it
    // is the empty slot that a newcomer could take.
    QTRY_VERIFY(controllerImpl(*ctrl)->logicalDevice(camId)->mediaDevices().isEmpty());
    // The audio half of a bar, with nothing to be paired by, arrives while the camera is away.
    QVERIFY(emu->plug(barAudioDevice("t3audio", "4074", "ST3B0042", "3.2")));
    // The bar half gets a second logical device instead of filling the camera's empty one.
    QTRY_COMPARE(ctrl->getDeviceIds().size(), 2);
    // The lock is released within 5 s of the restart.
    QTRY_COMPARE_WITH_TIMEOUT(lock.count(), 2, 5000);
    QCOMPARE(lock.at(1).at(1).toBool(), false);
    waitForDevices(2);

    const QString barId = findId("3f5b:4074");
    QVERIFY(barId != camId);
    // The camera's entry still describes the camera: vid_pid is unchanged, nothing is attached,
    // and no "empty logical device" pairing was logged.
    QCOMPARE(details(camId).value("vid_pid").toString(), QString("3f5b:4068"));
    QVERIFY(details(camId).value("attached_id").toString().isEmpty());
    QVERIFY(details(barId).value("attached_id").toString().isEmpty());
    QCOMPARE(ctrl->getDeviceType(camId), zmd::DeviceType::Camera);
    QCOMPARE(ctrl->getDeviceType(barId), zmd::DeviceType::Bar);
    QCOMPARE(logCount("Pairing successful using method: \"empty logical device\""), 0);
    // A UC profile change on the bar leaves the camera alone.
    QVERIFY(!ctrl->getCameraDevice(barId));
}

void TestDevModelSystem::refusedDeviceIsStillListed()
{
    // A camera whose location's logical device holds another camera, and whose serial number
    // points at a third.
    QVERIFY(emu->plug(barAudioDevice("y", "4074", "SY", "5")));
    waitForDevices(1);
    QVERIFY(emu->plug(cameraDevice("x", "4079", "SY", "9.1")));
    QTRY_VERIFY(!details(ctrl->getDeviceIds().value(0)).value("attached_id").toString().isEmpty());
    QVERIFY(emu->unplug("y"));
    QTRY_VERIFY(details(ctrl->getDeviceIds().value(0)).value("attached_id").toString().isEmpty());
    QVERIFY(emu->plug(cameraDevice("a", "4079", "SA", "7.1")));
    waitForDevices(2);
    ThreadSpy added(ctrl.get(), &DeviceController::deviceAdded);
    // Camera c has location "5", the same as the removed bar y, and serial SA, the same as camera
    // a. Both candidate devices already hold a camera, so c is refused by both.
    QVERIFY(emu->plug(cameraDevice("c", "4079", "SA", "5")));
    // Despite the refusal, c is announced as a new, third logical device. The log records the
    // refusal exactly once.
    QTRY_COMPARE(added.count(), 1);
    waitForDevices(3);
    const QString newId = added.at(0).at(0).toString();
    const QVariantMap d = details(newId);
    QCOMPARE(d.value("vid_pid").toString(), QString("3f5b:4079"));
    QCOMPARE(d.value("serial_number").toString(), QString("SA"));
    QVERIFY(d.value("caps").toStringList().contains("uvc"));
    QCOMPARE(logCount("already exists and refused"), 1);
    // And it answers like any other camera.
    ThreadSpy zoom(ctrl.get(), &DeviceController::ePtzMaxZoomChanged);
    // The getter's signal carries the new id, which shows that requests are routed to the
    // refused-but-listed device.
    ctrl->getEPtzMaxZoom(newId);
    QVERIFY(zoom.wait(3000));
    QCOMPARE(zoom.at(0).at(0).toString(), newId);
}

void TestDevModelSystem::cameraKindFromCatalog_data()
{
    // pid selects the product; audioNode names the audio interface's node.
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("audioNode");
    // The bus lists a device's interfaces in path order.
    QTest::newRow("T3 camera, audio first") << "4079" << "audio0";
    QTest::newRow("T3 camera, video first") << "4079" << "zaudio0";
    QTest::newRow("T2 camera, audio first") << "406e" << "audio0";
    QTest::newRow("d001, audio first") << "d001" << "audio0";
}

void TestDevModelSystem::cameraKindFromCatalog()
{
    QFETCH(QString, pid);
    QFETCH(QString, audioNode);
    QJsonObject cam = cameraDevice("cam", pid, "S1", "2");
    // The default interfaces are replaced with one HID, one video and one audio interface.
    cam.insert("interfaces", QJsonArray{fake::hidNode({0xFF00, 0xFF01}), fake::uvcNode("Cam"), fake::uacNode("Cam Mic", audioNode)});
    QVERIFY(emu->plug(cam));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    // Once video has appeared, audio and HID must both be present too, and no interface may have
    // been rejected, whatever the arrival order.
    QTRY_VERIFY(details(id).value("caps").toStringList().contains("uvc"));
    const QStringList caps = details(id).value("caps").toStringList();
    QVERIFY2(caps.contains("uac") && caps.contains("hid"), qPrintable(caps.join(',')));
    // The logical device has a camera member, and that member answers the zoom getter.
    QVERIFY(ctrl->getCameraDevice(id));
    QCOMPARE(logCount("Couldn't add interface"), 0);
    ThreadSpy zoom(ctrl.get(), &DeviceController::ePtzMaxZoomChanged);
    ctrl->getEPtzMaxZoom(id);
    QVERIFY(zoom.wait(3000));
}

void TestDevModelSystem::hidAloneIsHeldBack()
{
    QJsonObject hidOnly = cameraDevice("cam", "4068", "S1", "2");
    // A device with only its HID interface.
    hidOnly.insert("interfaces", QJsonArray{fake::hidNode({0xFF00, 0xFF01})});
    QVERIFY(emu->plug(hidOnly));
    // The HID interface is seen by the controller, but no logical device is created from it alone,
    // even after a further 200 ms.
    QTRY_COMPARE(logCount("Interface added: usb::InterfaceType::HID"), 1);
    QTest::qWait(200);
    QVERIFY(ctrl->getDeviceIds().isEmpty());
    QVERIFY(emu->unplug("cam"));
    // The pause lets the unplug finish before the full camera is plugged.
    QTest::qWait(100);

    // The full camera: its HID interface comes first (path order) and joins once the video does.
    QVERIFY(emu->plug(cameraDevice("cam2", "4068", "S1", "2")));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    QStringList caps = details(id).value("caps").toStringList();
    // Here the HID interface arrives before the video and is held back until the video comes. It
    // then joins the same logical device.
    QVERIFY(caps.contains("hid") && caps.contains("uvc"));
    ctrl->getEPtzMaxZoom(id);
    ThreadSpy zoom(ctrl.get(), &DeviceController::ePtzMaxZoomChanged);
    QVERIFY(zoom.wait(3000));
}

void TestDevModelSystem::recoveryCameraFromHid()
{
    QJsonObject rec = cameraDevice("rec", "4069", "R1", "2");
    // The emulated firmware reports a fallback version besides the main one.
    rec.insert("firmware", QJsonObject{{"version", "0.9.0"}, {"fallback", "0.0.1-boot"}});
    QVERIFY(emu->plug(rec));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    const QVariantMap d = details(id);
    QCOMPARE(d.value("name").toString(), QString("Lumo K4 (Recovery)"));
    // In recovery the device is still a camera, but it exposes only HID.
    QCOMPARE(d.value("is_recovery").toBool(), true);
    QCOMPARE(d.value("caps").toStringList(), QStringList{"hid"});
    QCOMPARE(ctrl->getDeviceType(id), zmd::DeviceType::Camera);
    // Only the fallback command is asked in recovery.
    QTRY_COMPARE(details(id).value("fw_info").toMap().value("fw_version").toString(), QString("0.0.1-boot"));
    // Camera commands other than the firmware query are refused in recovery, and each refusal is
    // logged as "feature not supported".
    ctrl->getEPtzAutoFraming(id);
    QCOMPARE(logCount("feature not supported"), 1);
}

void TestDevModelSystem::ignoredUacNeverShows()
{
    QJsonObject cam = cameraDevice("cam", "4068", "S1", "2");
    // The same three interface kinds as in cameraKindFromCatalog, but with product id 4068.
    cam.insert("interfaces", QJsonArray{fake::hidNode({0xFF00, 0xFF01}), fake::uvcNode("Lumo K4"), fake::uacNode("Lumo K4 Mic")});
    QVERIFY(emu->plug(cam));
    waitForDevices(1);
    // Here the microphone interface is dropped and logged as filtered; it never appears in caps.
    // The devices in cameraKindFromCatalog keep theirs.
    QTRY_COMPARE(logCount("(microphone filtered)"), 1);
    const QString id = ctrl->getDeviceIds().value(0);
    QVERIFY(!details(id).value("caps").toStringList().contains("uac"));
    QCOMPARE(ctrl->getDeviceType(id), zmd::DeviceType::Camera);
}

void TestDevModelSystem::restartOnMaxZoomChange()
{
    QJsonObject cam = cameraDevice("cam", "4068", "S1", "2");
    cam.insert("restart_ms", kRestartToWatchMs);
    QVERIFY(emu->plug(cam));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    // All three spies start before the zoom change, so they count only the restarts that follow.
    ThreadSpy lock(ctrl.get(), &DeviceController::deviceLockChanged);
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);
    ThreadSpy added(ctrl.get(), &DeviceController::deviceAdded);
    ctrl->setEPtzMaxZoom(id, 3);
    QTRY_COMPARE(lock.count(), 1);
    // Protection: no details while the camera restarts, and operations are refused.
    QVERIFY(ctrl->isFwUpdateInProgress());
    QVERIFY(ctrl->getVolatileDetails(id).isEmpty());
    ctrl->getEPtzMaxZoom(id);
    QCOMPARE(logCount("feature not supported"), 1);
    // Back into the same logical device: unlocked, never removed, not added again.
    QTRY_COMPARE_WITH_TIMEOUT(lock.count(), 2, 5000);
    QCOMPARE(lock.at(1).at(1).toBool(), false);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(added.count(), 0);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{id});
    QTRY_VERIFY(!ctrl->isFwUpdateInProgress());
    ThreadSpy zoom(ctrl.get(), &DeviceController::ePtzMaxZoomChanged);
    ctrl->getEPtzMaxZoom(id);
    QVERIFY(zoom.wait(3000));
    // The value read back, 3, is the one set before the restart, and the emulator counted exactly
    // one restart.
    QCOMPARE(zoom.at(0).at(1).toInt(), 3);
    QCOMPARE(emu->state("cam").value("restarts").toInt(), 1);

    // A camera that does not come back: the watchdog frees the lock and the entry goes.
    ctrl->setEPtzMaxZoom(id, 4);
    QTRY_COMPARE(lock.count(), 3);
    QVERIFY(emu->unplug("cam"));
    QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 5000);
    QVERIFY(ctrl->getDeviceIds().isEmpty());

    // A restart too short for the bus to show: the watchdog releases the present device.
    QJsonObject quick = cameraDevice("quick", "4068", "S2", "5");
    // A 100 ms restart may finish before the bus reports the device as gone.
    quick.insert("restart_ms", 100);
    QVERIFY(emu->plug(quick));
    waitForDevices(1);
    const QString quickId = ctrl->getDeviceIds().value(0);
    // Clearing the spy makes the two expected counts refer only to this third restart.
    lock.clear();
    // Switching the microphone also triggers a restart lock, released within 5 s with the same id
    // kept.
    ctrl->setMicrophoneActive(quickId, 0);
    QTRY_COMPARE(lock.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(lock.count(), 2, 5000);
    QCOMPARE(lock.at(1).at(1).toBool(), false);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{quickId});
}

void TestDevModelSystem::cameraCommands()
{
    QJsonObject k5 = cameraDevice("k5", "407b", "K5S", "2");
    // The starting values inside the emulated camera, which the getters below must echo.
    k5.insert("settings", QJsonObject{{"eptz_mode", 1}, {"orientation", 3}, {"microphone", 1}, {"uc_profile", 0},
                                      {"fw_auto_update", 1}, {"people_count", 7}});
    QVERIFY(emu->plug(k5));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    DeviceController *c = ctrl.get();

    // Each check starts a spy, makes one call, waits up to 3 s for the signal, and compares the
    // last emission's (id, value) arguments.
    auto expect = [&](auto signal, auto call, int value) {
        ThreadSpy spy(c, signal);
        call();
        QVERIFY(spy.wait(3000));
        QCOMPARE(spy.last().at(0).toString(), id);
        QCOMPARE(spy.last().at(1).toInt(), value);
    };
    expect(&DeviceController::ePtzAutoFramingChanged, [&] { c->getEPtzAutoFraming(id); }, 1);
    // Tiling and auto framing share the camera's eptz_mode. Starting from 1, auto framing reads 1.
    // Enabling tiling sets the mode to 8, so auto framing then reads 0. Enabling auto framing
    // restores 1, after which tiling reads 0.
    expect(&DeviceController::ePtzTilingChanged, [&] { c->setEPtzTiling(id, 1); }, 1);
    QCOMPARE(emu->state("k5").value("eptz_mode").toInt(), 8);
    expect(&DeviceController::ePtzAutoFramingChanged, [&] { c->getEPtzAutoFraming(id); }, 0);
    expect(&DeviceController::ePtzAutoFramingChanged, [&] { c->setEPtzAutoFraming(id, true); }, 1);
    QCOMPARE(emu->state("k5").value("eptz_mode").toInt(), 1);
    expect(&DeviceController::ePtzTilingChanged, [&] { c->getEPtzTiling(id); }, 0);

    // Mirroring and rotation share orientation. Starting from 3, mirroring reads 3. Rotate180 sets
    // 0. Horizontal mirroring then sets 2, and mirroring reads 2.
    expect(&DeviceController::ePtzMirroringChanged, [&] { c->getEPtzMirroring(id); }, 3);
    expect(&DeviceController::ePtzRotate180Changed, [&] { c->setEPtzRotate180(id, 1); }, 1);
    QCOMPARE(emu->state("k5").value("orientation").toInt(), 0);
    expect(&DeviceController::ePtzHMirroringChanged, [&] { c->setEPtzHMirroring(id, 1); }, 1);
    QCOMPARE(emu->state("k5").value("orientation").toInt(), 2);
    expect(&DeviceController::ePtzMirroringChanged, [&] { c->getEPtzMirroring(id); }, 2);

    expect(&DeviceController::saveToEPtzPositionChanged, [&] { c->saveToEPtzPosition(id, 1); }, 1);
    expect(&DeviceController::goToEPtzPositionChanged, [&] { c->goToEPtzPosition(id, 1); }, 1);
    expect(&DeviceController::microphoneActiveChanged, [&] { c->getMicrophoneActive(id); }, 1);
    // These values are not in the given settings, so the expected values are read from the
    // emulator's own state.
    expect(&DeviceController::maxMaxZoomChanged, [&] { c->getMaxMaxZoom(id); },
           emu->state("k5").value("max_max_zoom").toInt());
    expect(&DeviceController::lensOptionsChanged, [&] { c->getLensOptions(id); },
           emu->state("k5").value("lens_options").toInt());
    expect(&DeviceController::lensPositionChanged, [&] { c->getLensPosition(id); },
           emu->state("k5").value("lens_position").toInt());
    expect(&DeviceController::peopleCountChanged, [&] { c->getPeopleCount(id); }, 7);
    expect(&DeviceController::fwAutoUpdateChanged, [&] { c->getFwAutoUpdate(id); }, 1);
    expect(&DeviceController::ucProfileChanged, [&] { c->getUcProfile(id); }, 0);
    // Going from profile 0 to 1 needs no restart, so the setter answers directly with 1, and the
    // emulator stores 1. Profile 3 would need a restart.
    QVERIFY(!c->ucProfileChangeNeedsRestart(id, 1));
    expect(&DeviceController::ucProfileChanged, [&] { c->setUcProfile(id, 1); }, 1);
    QCOMPARE(emu->state("k5").value("uc_profile").toInt(), 1);
    QVERIFY(c->ucProfileChangeNeedsRestart(id, 3));
    QVERIFY(!c->ucProfileCanToggleAutoUpdate(id, 2));

    // Image settings through the video controls, read back from the emulated camera.
    ThreadSpy uvc(c, &DeviceController::uvcSettingsChanged);
    c->getUvcSettings(id);
    QVERIFY(uvc.wait(3000));
    QJsonObject s = uvc.last().at(1).toJsonObject();
    QCOMPARE(s.value("brightness_range").toObject().value("max").toInt(), 255);
    QVERIFY(s.contains("white_balance_temperature_auto"));
    // The controller's key white_balance_temperature_auto appears in the emulator's state as
    // white_balance_automatic.
    c->setUvcSettings(id, QJsonObject{{"brightness", 77}, {"white_balance_temperature_auto", 0}});
    QVERIFY(uvc.wait(3000));
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("brightness").toInt(), 77);
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("white_balance_automatic").toInt(), 0);
    // 999 exceeds the reported brightness maximum of 255. The camera keeps 77, and the signal
    // shows that actual value.
    c->setUvcSettings(id, QJsonObject{{"brightness", 999}});
    QVERIFY(uvc.wait(3000));
    QCOMPARE(uvc.last().at(1).toJsonObject().value("brightness").toInt(), 77); // refused: actual value shown
    // Defaults bring brightness to 128 and automatic white balance back to 1.
    c->setUvcImageSettingsToDefault(id);
    QVERIFY(uvc.wait(3000));
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("brightness").toInt(), 128);
    QCOMPARE(emu->state("k5").value("uvc").toObject().value("white_balance_automatic").toInt(), 1);
}

void TestDevModelSystem::factoryReset()
{
    QJsonObject cam = cameraDevice("cam", "4068", "S1", "2");
    // The long restart lets the FactoryResetting state be observed before the camera returns.
    cam.insert("restart_ms", kRestartToWatchMs);
    QVERIFY(emu->plug(cam));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    ThreadSpy state(ctrl.get(), &DeviceController::deviceStateChanged);
    ThreadSpy finished(ctrl.get(), &DeviceController::factoryResetFinished);
    // An unknown id is rejected at once with false, before anything is queued.
    QVERIFY(!ctrl->resetFactoryParameters("no-such-device"));
    // A refused reset: queued, then reported as failed; no state change, no restart.
    QVERIFY(emu->fault("cam", "nack", {{"count", 2}, {"code", 3}})); // aging, then the reset
    // The call is still accepted (true); the failure arrives later as factoryResetFinished(id,
    // false).
    QVERIFY(ctrl->resetFactoryParameters(id));
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.at(0).at(0).toString(), id);
    QCOMPARE(finished.at(0).at(1).toBool(), false);
    QCOMPARE(logCount("Failed to start reset to factory parameters"), 1);
    QCOMPARE(emu->state("cam").value("factory_resets").toInt(), 0);
    QCOMPARE(state.count(), 0);

    // The acknowledgement arrives just before the camera detaches; it must still be read.
    QVERIFY(ctrl->resetFactoryParameters(id));
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.at(1).at(1).toBool(), true);
    QTRY_COMPARE(state.count(), 1);
    QCOMPARE(state.at(0).at(1).value<zmd::DeviceState>(), zmd::DeviceState::FactoryResetting);
    // Idle again once the camera has come back.
    QTRY_COMPARE_WITH_TIMEOUT(state.count(), 2, 5000);
    QCOMPARE(state.at(1).at(1).value<zmd::DeviceState>(), zmd::DeviceState::Idle);
    const QJsonObject st = emu->state("cam");
    QCOMPARE(st.value("aging_complete").toBool(), true);
    QCOMPARE(st.value("factory_resets").toInt(), 1);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{id});
}

void TestDevModelSystem::reconnectAndDisconnect()
{
    // The bar halves a and b share serial S1 and swapped keys, so they merge. cam stays on its
    // own, giving two entries.
    QVERIFY(emu->plug(barAudioDevice("a", "4074", "S1", "3.2", "h1", "h2")));
    QVERIFY(emu->plug(cameraDevice("b", "4079", "S1", "3.1", "h2", "h1")));
    QVERIFY(emu->plug(cameraDevice("cam", "4068", "S2", "2")));
    waitForDevices(2);
    const QString camId = findId("3f5b:4068");
    const QString barId = findId("3f5b:4074");
    QTRY_VERIFY(!details(barId).value("attached_id").toString().isEmpty());
    ThreadSpy added(ctrl.get(), &DeviceController::deviceAdded);
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);

    // Reconnect drops the camera and builds it again from the interfaces still present.
    ctrl->reconnectDevice(camId);
    QCOMPARE(removed.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, 5000);
    QCOMPARE(added.at(0).at(0).toString(), camId);
    QVERIFY(details(camId).value("caps").toStringList().contains("uvc"));
    // Only the absence of a crash is exercised for an unknown id.
    ctrl->reconnectDevice("no-such-device");

    // Disconnect removes both halves of the bar and does not scan again.
    ctrl->disconnectDevice(barId);
    QCOMPARE(removed.count(), 2);
    QCOMPARE(removed.at(1).at(0).toString(), barId);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{camId});
    QTest::qWait(300);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{camId});
    // An unknown id only logs "Cannot disconnect"; nothing else changes.
    ctrl->disconnectDevice("no-such-device");
    QCOMPARE(logCount("Cannot disconnect: logical device not found:"), 1);
}

void TestDevModelSystem::firmwareProtection()
{
    QVERIFY(emu->plug(cameraDevice("cam", "4068", "S1", "2")));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    // The test drives the firmware session directly on the controller's internal logical device.
    LogicalDevice *ld = controllerImpl(*ctrl)->logicalDevice(id);
    QVERIFY(ld);
    ThreadSpy completed(ctrl.get(), &DeviceController::fwUpgradeCompleted);
    // Starting a session turns on the update protection and hides the device's details.
    ld->startFirmwareUpgradeSession();
    QTRY_VERIFY(ctrl->isFwUpdateInProgress());
    QVERIFY(ctrl->getVolatileDetails(id).isEmpty());
    // The session ends after its one expected reconnection; details stay away 7 s + 2 s (scaled).
    ld->lock(ctrl->getCameraDevice(id)->id(), 0);
    ld->unlockDevice(ctrl->getCameraDevice(id)->id());
    QTRY_COMPARE(completed.count(), 1);
    QVERIFY(ctrl->getVolatileDetails(id).isEmpty());
    // Halfway through the scaled 7 s, details are still hidden. They return by the end of the 5 s
    // poll.
    QTest::qWait(zmd::scaledMs(7000) / 2);
    QVERIFY(ctrl->getVolatileDetails(id).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->getVolatileDetails(id).isEmpty(), 5000);

    // A failed session lifts the protection at once.
    ThreadSpy failed(ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
    ld->startFirmwareUpgradeSession();
    QTRY_VERIFY(ctrl->isFwUpdateInProgress());
    // An error ends the session immediately: the error signal fires once, the protection is
    // lifted, and the device state returns to Idle.
    ld->reportFwUpgradeError("broken");
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(!ctrl->isFwUpdateInProgress());
    QCOMPARE(ld->deviceState(), zmd::DeviceState::Idle);

    // A step without measurable progress reaches listeners as -1, not as a byte value.
    ThreadSpy progress(ctrl.get(), &DeviceController::fwUpgradeProgressChanged);
    // VerifyingArchive has no measurable progress and is relayed as -1. Uploading starts at 0.
    // Both arrive as (id, value).
    ld->setFwUpgradeState(zmd::fw::UpgradeState::VerifyingArchive);
    ld->setFwUpgradeState(zmd::fw::UpgradeState::Uploading);
    QTRY_COMPARE(progress.count(), 2);
    QCOMPARE(progress.at(0).at(0).toString(), id);
    QCOMPARE(progress.at(0).at(1).toInt(), -1);
    QCOMPARE(progress.at(1).at(1).toInt(), 0);
}

void TestDevModelSystem::protectionHeldWhileAnotherUpdates()
{
    QVERIFY(emu->plug(cameraDevice("a", "4068", "S1", "2")));
    QVERIFY(emu->plug(cameraDevice("b", "4068", "S2", "3")));
    waitForDevices(2);
    // a is the camera whose firmware session is started; b is the one that restarts.
    const QString a = ctrl->getDeviceIds().value(0);
    const QString b = ctrl->getDeviceIds().value(1);
    LogicalDevice *updating = controllerImpl(*ctrl)->logicalDevice(a);
    ThreadSpy failed(ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
    ThreadSpy lock(ctrl.get(), &DeviceController::deviceLockChanged);

    // The other camera restarts and comes back while the first one is updating: its restart
    // window ends, the update's protection does not.
    updating->startFirmwareUpgradeSession();
    QTRY_VERIFY(ctrl->isFwUpdateInProgress());
    // The microphone change restarts b, which gives a lock and an unlock (2 signals) within 5 s.
    ctrl->setMicrophoneActive(b, 0);
    QTRY_COMPARE_WITH_TIMEOUT(lock.count(), 2, 5000);
    // After b's scaled 3 s restart window plus a 200 ms margin, the protection from a's update
    // still holds. b's details stay hidden, and the log says so.
    QTest::qWait(zmd::scaledMs(3000) + 200);
    QVERIFY(ctrl->isFwUpdateInProgress());
    QVERIFY(ctrl->getVolatileDetails(b).isEmpty());
    QVERIFY(logCount("still upgrading - keeping protection active") >= 1);

    // The update ends: the protection goes with it.
    updating->reportFwUpgradeError("broken");
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(!ctrl->isFwUpdateInProgress());
    QVERIFY(!ctrl->getVolatileDetails(b).isEmpty());

    // Two restart announcements back to back: the first window's end leaves the second one's
    // protection in place, the second clears it.
    const int cleared = logCount("Device restart protection cleared for");
    // Two restart announcements are emitted in a row. The end of the first window logs that
    // another restart is still protected. Only the end of the second clears the protection, so the
    // cleared count goes up by exactly one.
    emit controllerImpl(*ctrl)->logicalDevice(a)->primaryDevice()->deviceWillRestart(true);
    emit controllerImpl(*ctrl)->logicalDevice(b)->primaryDevice()->deviceWillRestart(true);
    QTRY_COMPARE(logCount("Another device restart is still protected"), 1);
    QTRY_VERIFY(!ctrl->isFwUpdateInProgress());
    QCOMPARE(logCount("Device restart protection cleared for"), cleared + 1);
}

void TestDevModelSystem::unansweredCommandGivesFailureValue()
{
    QVERIFY(emu->plug(cameraDevice("cam", "4068", "S1", "2")));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    ThreadSpy mic(ctrl.get(), &DeviceController::microphoneActiveChanged);
    ThreadSpy mirror(ctrl.get(), &DeviceController::ePtzHMirroringChanged);
    // The emulator drops the next single acknowledgement.
    QVERIFY(emu->fault("cam", "drop_ack", {{"count", 1}}));
    ctrl->getMicrophoneActive(id);
    QVERIFY(mic.wait(3000));
    // An unanswered getter is not silent: it reports INT_MIN as its value.
    QCOMPARE(mic.last().at(1).toInt(), INT_MIN);

    // A lost orientation answer reads as unavailable, and mirroring afterwards does not
    // also rotate the picture.
    ThreadSpy orientation(ctrl.get(), &DeviceController::ePtzMirroringChanged);
    ctrl->getEPtzMirroring(id);
    QVERIFY(orientation.wait(3000));
    // On this camera the orientation starts at 3.
    QCOMPARE(orientation.last().at(1).toInt(), 3);
    QVERIFY(emu->fault("cam", "drop_ack", {{"count", 1}}));
    ctrl->getEPtzMirroring(id);
    QVERIFY(orientation.wait(3000));
    // With the orientation answer lost, the getter reports INT_MIN.
    QCOMPARE(orientation.last().at(1).toInt(), INT_MIN);
    // Mirroring on changes the emulator's orientation from 3 to 1, and mirroring off restores 3.
    // The lost reading is not used as the base.
    ctrl->setEPtzHMirroring(id, 1);
    QVERIFY(mirror.wait(3000));
    QCOMPARE(emu->state("cam").value("orientation").toInt(), 1);
    ctrl->setEPtzHMirroring(id, 0);
    QVERIFY(mirror.wait(3000));
    QCOMPARE(emu->state("cam").value("orientation").toInt(), 3);
    mirror.clear();

    // A setter whose acknowledgement is lost changes nothing and says nothing.
    QVERIFY(emu->fault("cam", "drop_ack", {{"count", 1}}));
    ctrl->setEPtzHMirroring(id, 1);
    // Both requests run in order on the same worker. By the time the microphone answer (1)
    // arrives, the setter has finished, and it emitted nothing.
    ctrl->getMicrophoneActive(id); // queued behind it on the same worker
    QVERIFY(mic.wait(3000));
    QCOMPARE(mic.last().at(1).toInt(), 1);
    QCOMPARE(mirror.count(), 0);
}

void TestDevModelSystem::featureNotSupportedGate()
{
    // This device is a bar with HID and audio but no camera member.
    QVERIFY(emu->plug(barAudioDevice("t1", "4060", "S1", "4")));
    waitForDevices(1);
    const QString bar = ctrl->getDeviceIds().value(0);
    // Unknown ids and devices without a camera member both fail the same gate. Each refusal logs
    // "feature not supported" together with the method name.
    ctrl->getEPtzTiling("no-such-device");
    QCOMPARE(logCount("feature not supported"), 1);
    ctrl->getEPtzTiling(bar); // a bar has no camera member
    QCOMPARE(logCount("feature not supported"), 2);
    QVERIFY(logCount("getEPtzTiling") >= 2);
    // A gated query returns false. The JSON getter returns "{}" for an unknown id and logs a third
    // refusal.
    QVERIFY(!ctrl->getCameraFencing(bar));
    QCOMPARE(ctrl->getRawHidSettingsJson("no-such-device"), QString("{}"));
    QCOMPARE(logCount("feature not supported"), 3);
    // getUcProfile needs only the primary member, which the bar has, so the log count stays at 3.
    ctrl->getUcProfile(bar); // primary member exists: not gated
    QCOMPARE(logCount("feature not supported"), 3);
}

void TestDevModelSystem::unplugDuringLongTask_data()
{
    // Each row ends the camera's life differently: by an unplug, by stopping the whole emulator,
    // or by destroying the controller.
    QTest::addColumn<QString>("how");
    QTest::newRow("unplug") << "unplug";
    QTest::newRow("bus lost") << "bus lost";
    QTest::newRow("controller destroyed") << "controller destroyed";
}

// The camera goes away while its HID worker is inside a long exchange with more queued behind
// it, and its video worker reads image settings. The sanitizer build runs this to show that
// teardown neither crashes nor leaks.
void TestDevModelSystem::unplugDuringLongTask()
{
    QFETCH(QString, how);
    QVERIFY(emu->plug(cameraDevice("cam", "4068", "S1", "2")));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);
    ThreadSpy mic(ctrl.get(), &DeviceController::microphoneActiveChanged);
    // 100 dropped acknowledgements cover every HID request below, so none of them is ever
    // answered.
    QVERIFY(emu->fault("cam", "drop_ack", {{"count", 100}}));
    for (int i = 0; i < 10; ++i)
        ctrl->getMicrophoneActive(id); // each waits for three lost answers
    for (int i = 0; i < 5; ++i)
        ctrl->getUvcSettings(id); // the video worker is busy too
    // Gives the first request time to reach the wire.
    QTest::qWait(50);
    if (how == "controller destroyed") {
        // Shutdown with the device present: the request on the wire ends with its failure
        // value, the queued ones are dropped unrun, and nothing is relayed afterwards. The
        // reset joins the workers, so a spy that records on the emitting thread has it all.
        CameraDevice *cam = ctrl->getCameraDevice(id);
        QVERIFY(cam);
        // QSignalSpy connects directly and records on the camera's own thread. It therefore
        // catches emissions that the controller no longer relays.
        QSignalSpy fromCamera(cam, &CameraDevice::microphoneActiveChanged);
        QVERIFY(mic.isEmpty());
        // Destroying the controller joins the workers before returning. The spy then holds exactly
        // one INT_MIN, from the request that was on the wire, and nothing arrives later.
        ctrl.reset();
        QCOMPARE(fromCamera.count(), 1);
        QCOMPARE(fromCamera.at(0).at(0).toInt(), INT_MIN);
        QTest::qWait(200);
        QVERIFY(mic.isEmpty());
        return;
    }
    if (how == "bus lost") {
        // Stopping the emulator removes the device. Any microphone results that were relayed must
        // all be INT_MIN; there may be none.
        emu->stop();
        QTRY_COMPARE(removed.count(), 1);
        QVERIFY(ctrl->getDeviceIds().isEmpty());
        for (const auto &args : std::as_const(mic))
            QCOMPARE(args.at(1).toInt(), INT_MIN); // requests that met the dead node fail
        return;
    }
    QVERIFY(emu->unplug("cam"));
    QTRY_COMPARE(removed.count(), 1);
    QVERIFY(ctrl->getDeviceIds().isEmpty());
    for (const auto &args : std::as_const(mic))
        QCOMPARE(args.at(1).toInt(), INT_MIN);
    // The device comes back and works.
    QVERIFY(emu->plugBack("cam"));
    waitForDevices(1);
    const QString back = ctrl->getDeviceIds().value(0);
    QVERIFY(emu->fault("cam", "drop_ack", {{"count", 0}}));
    mic.clear();
    ctrl->getMicrophoneActive(back);
    QTRY_VERIFY(!mic.isEmpty());
}

void TestDevModelSystem::barGoneDuringSettingsExchange_data()
{
    // The same teardown paths for a bar, without the bus-loss row.
    QTest::addColumn<QString>("how");
    QTest::newRow("unplug") << "unplug";
    QTest::newRow("controller destroyed") << "controller destroyed";
}

// The same for a bar in the middle of multi-packet settings transfers.
void TestDevModelSystem::barGoneDuringSettingsExchange()
{
    QFETCH(QString, how);
    // The certificate is a 28-character header followed by 64-character lines until it reaches at
    // least 1500 characters. That takes 23 lines, so 28 + 23 × 64 = 1500 exactly.
    QString cert = "-----BEGIN CERTIFICATE-----\n";
    while (cert.size() < 1500)
        cert += QString(63, QLatin1Char('A')) + "\n";
    const QJsonObject bar{{"model", "sonra-t3-audio"}, {"id", "t3"}, {"serial", "SBT3"}, {"port_chain", "3"},
                          {"controller", "pci-0000:00:14.0"}, {"boot_nack_ms", 0},
                          {"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert", cert}}}}}};
    QVERIFY(emu->plug(bar));
    waitForDevices(1);
    const QString id = ctrl->getDeviceIds().value(0);
    ThreadSpy removed(ctrl.get(), &DeviceController::deviceRemoved);
    // Reads the emulator's count of settings reads the bar has served.
    auto gets = [&] { return emu->state("t3").value("counters").toObject().value("get").toInt(); };
    auto *b = qobject_cast<BarDevice *>(controllerImpl(*ctrl)->logicalDevice(id)->primaryDevice());
    QVERIFY(b);
    // Waiting for schema detection keeps that startup work from occupying the worker when the
    // requests below are queued.
    QTRY_VERIFY_WITH_TIMEOUT(b->isSchemaDetected(), 10000); // the worker is free for the requests below
    const int getsBefore = gets();
    // Shut down, the bar keeps the first request on the wire: it answers nothing more.
    if (how == "controller destroyed")
        QVERIFY(emu->fault("t3", "drop_ack", {{"count", 100}}));
    for (int i = 0; i < 3; ++i)
        ctrl->getHidSettings(id);
    // QString::replace changes cert in place, so the written certificate carries 'B' where the
    // stored one has 'A'.
    ctrl->setHidSettings(id, {{"network", QJsonObject{{"auth_root_cert", cert.replace('A', 'B')}}}});
    // A rise in the emulator's read count shows the first transfer has started while the others
    // wait.
    QTRY_VERIFY(gets() > getsBefore); // the first transfer is under way, the rest wait
    if (how == "controller destroyed") {
        QSignalSpy fromBar(b, &BarDevice::hidSettingsChanged);
        QSignalSpy written(b, &BarDevice::hidSettingsWriteFinished);
        QSignalSpy relayed(ctrl.get(), &DeviceController::hidSettingsChanged);
        QSignalSpy relayedWrite(ctrl.get(), &DeviceController::hidSettingsWriteFinished);
        // After destruction the bar has emitted one empty settings object for the transfer in
        // progress. Nothing was written, and the controller relays nothing even after 200 ms.
        ctrl.reset();
        // The transfer on the wire ended without settings; the queued ones never ran.
        QCOMPARE(fromBar.count(), 1);
        QVERIFY(fromBar.at(0).at(0).toJsonObject().isEmpty());
        QVERIFY(written.isEmpty());
        QTest::qWait(200);
        QVERIFY(relayed.isEmpty());
        QVERIFY(relayedWrite.isEmpty());
        return;
    }
    // Unplugging the bar mid-transfer removes its logical device.
    QVERIFY(emu->unplug("t3"));
    QTRY_COMPARE(removed.count(), 1);
    QVERIFY(ctrl->getDeviceIds().isEmpty());
}

// The test runs under QCoreApplication, without a GUI application.
QTEST_GUILESS_MAIN(TestDevModelSystem)
#include "test_devmodel_system.moc"

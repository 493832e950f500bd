// The real Linux backend (libudev, hidapi-hidraw, V4L2) against emulated sysfs and device
// nodes. Runs under umockdev-wrapper; every test builds its testbed before the backend.

#include "fakedevices.h"

#include "diagnostics/usbenumerationservice.h"
#include "usb/os/linux/linuxbackend.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <thread>

#include <linux/videodev2.h>
#include <poll.h>
#include <unistd.h>

using fake::Camera;

namespace {

// Indented text makes a failing QCOMPARE print both records line by line, so the differing key is
// easy to find.
QString json(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
}

// Record with its children sorted, so that two records compare independently of udev's order.
QJsonObject normalised(QJsonObject rec)
{
    // Records without a "children" key come back unchanged; only the array is replaced, by the
    // same strings in sorted order.
    if (rec.contains(QStringLiteral("children"))) {
        QStringList children;
        for (const auto &c : rec.value(QStringLiteral("children")).toArray())
            children << c.toString();
        children.sort();
        rec.insert(QStringLiteral("children"), QJsonArray::fromStringList(children));
    }
    return rec;
}

// Collects what the backend wrote to the device end of a node until at least expected bytes have
// arrived or timeoutMs has passed, and returns whatever arrived, which may be short or empty on
// timeout.
QByteArray readFromDevice(int fd, int expected, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    // Each round polls for at most 50 ms, so the elapsed-time check runs often enough for the
    // timeout to hold. A read that fails or returns 0 adds nothing, and the loop goes round again.
    while (got.size() < expected && timer.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, int(n));
    }
    return got;
}

// The sysfs directories of the two root hubs, where the tests create hub port directories and
// their peer links by hand.
const QString kUsb2Hub = QStringLiteral("/sys") + fake::kXhci + QStringLiteral("/usb2");
const QString kUsb1Hub = QStringLiteral("/sys") + fake::kXhci + QStringLiteral("/usb1");

} // namespace

class TestLinuxBackend : public QObject {
    Q_OBJECT

private slots:
    // The diagnostics view shows what sysfs says, not placeholders: a SuperSpeed camera on the
    // SuperSpeed root hub, a USB 2.0 one behind a hub's port 3, the root hubs as hubs.
    void diagnosticsShowSysfsValues()
    {
        // One camera on port 1 of the SuperSpeed root hub and a second on port 3 of the USB 2.0
        // root hub, each with its own hidraw, video and card numbers so the two descriptions don't
        // collide.
        fake::Testbed tb;
        Camera a;
        Camera b;
        b.hub = QStringLiteral("usb1");
        b.devpath = QStringLiteral("3");
        b.pid = QStringLiteral("4066");
        b.speed = QStringLiteral("480");
        b.bcdDevice = QStringLiteral("00A1");
        b.hidraw = 1;
        b.video = 2;
        b.card = 2;
        QVERIFY(tb.add(fake::rootHubs()));
        QVERIFY(tb.add(a.description()));
        QVERIFY(tb.add(b.description()));

        auto backend = usb::makeLinuxBackend();
        USBEnumerationService service(*backend);
        QMap<QString, USBEnumerationService::USBDeviceInfo> byPid;
        for (const auto &info : service.enumerateAllDevices())
            byPid.insert(info.productId, info);
        // Four entries: the two cameras and the two root hubs. They are keyed by product ID
        // because the enumeration order is not fixed.
        QCOMPARE(byPid.size(), 4);

        const auto &superSpeed = byPid.value(QStringLiteral("4068"));
        QCOMPARE(superSpeed.speed, QStringLiteral("SuperSpeed"));
        QCOMPARE(superSpeed.manufacturer, QStringLiteral("Zorvi"));
        QCOMPARE(superSpeed.deviceClassCode, 0xef);
        QCOMPARE(superSpeed.deviceClass, QStringLiteral("Miscellaneous"));
        QCOMPARE(superSpeed.bcdDevice, QStringLiteral("0102"));
        QCOMPARE(superSpeed.maxPower, 896);
        QCOMPARE(superSpeed.parentHubId, QStringLiteral("usb2"));
        QCOMPARE(superSpeed.portNumber, 1);
        QCOMPARE(superSpeed.depth, 1);
        QVERIFY(superSpeed.isZorviDevice);
        QVERIFY(!superSpeed.isHub);
        QVERIFY(superSpeed.interfaces.contains(usb::InterfaceType::HID));

        const auto &highSpeed = byPid.value(QStringLiteral("4066"));
        QCOMPARE(highSpeed.speed, QStringLiteral("High Speed"));
        // The sysfs value "00A1" comes back as "00a1": the service reports bcdDevice in lower
        // case.
        QCOMPARE(highSpeed.bcdDevice, QStringLiteral("00a1"));
        QCOMPARE(highSpeed.parentHubId, QStringLiteral("usb1"));
        QCOMPARE(highSpeed.portNumber, 3);

        // The root hubs' product IDs come from the rootHubs() description.
        for (const char *pid : {"0002", "0003"}) {
            const auto &root = byPid.value(QLatin1String(pid));
            QVERIFY(root.isHub);
            QCOMPARE(root.deviceClass, QStringLiteral("Hub"));
            QCOMPARE(root.depth, 0);
            QCOMPARE(root.parentHubId, QString()); // its parent is the controller
            QVERIFY(!root.isZorviDevice);
        }
        QCOMPARE(byPid.value(QStringLiteral("0003")).speed, QStringLiteral("SuperSpeed"));
        QCOMPARE(byPid.value(QStringLiteral("0002")).speed, QStringLiteral("High Speed"));
    }

    // A USB 3 connector is served by usb2-port1 and its peer usb1-port1: a SuperSpeed camera on
    // one half and a USB 2.0 camera without serial on the other; a foreign vendor's device on
    // a USB 2.0 port without peer.
    void enumeratesDevicesWithTheirInterfaces()
    {
        fake::Testbed tb;
        Camera a; // usb2 port 1: no "port" link, the hub's port directory is found instead
        Camera b;
        b.hub = QStringLiteral("usb1");
        b.devpath = QStringLiteral("1");
        b.pid = QStringLiteral("4066");
        b.product = QStringLiteral("Lumo K1");
        b.serial.clear();
        b.speed = QStringLiteral("480");
        b.bcdDevice = QStringLiteral("00a1");
        b.hidraw = 1;
        b.video = 2;
        b.card = 2;
        b.portLink = true; // as real kernels make it
        QVERIFY(tb.add(fake::rootHubs()));
        QVERIFY(tb.add(a.description()));
        QVERIFY(tb.add(b.description()));
        // A third device from another vendor on port 3 of the USB 2.0 root hub. Its "port" link
        // leads to usb1-port3, which gets no peer link below.
        QVERIFY(tb.add(QStringLiteral("P: %1/usb1/1-3\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nL: port=../1-0:1.0/usb1-port3\n"
                                      "A: idVendor=046d\nA: idProduct=085e\nA: bcdDevice=0016\nA: devpath=3\n"
                                      "A: speed=480\n")
                           .arg(fake::kXhci)));
        // Port directories a real kernel would create under each root hub's interface, so the
        // backend can follow them to find the peer ports.
        QVERIFY(tb.mkdirs(kUsb2Hub + QStringLiteral("/2-0:1.0/usb2-port1")));
        QVERIFY(tb.mkdirs(kUsb1Hub + QStringLiteral("/1-0:1.0/usb1-port1")));
        QVERIFY(tb.mkdirs(kUsb1Hub + QStringLiteral("/1-0:1.0/usb1-port3")));
        // Peer links in both directions join usb2-port1 and usb1-port1 into one connector. Each
        // link climbs three levels from the port directory to the controller and then goes down
        // into the other hub.
        QVERIFY(tb.symlink(QStringLiteral("../../../usb1/1-0:1.0/usb1-port1"),
                           kUsb2Hub + QStringLiteral("/2-0:1.0/usb2-port1/peer")));
        QVERIFY(tb.symlink(QStringLiteral("../../../usb2/2-0:1.0/usb2-port1"),
                           kUsb1Hub + QStringLiteral("/1-0:1.0/usb1-port1/peer")));
        // Capture and metadata nodes answer VIDIOC_QUERYCAP like uvcvideo.
        for (int node : {0, 1, 2, 3}) {
            auto state = std::make_shared<fake::NodeState>();
            // Odd nodes are metadata nodes and even nodes are capture nodes, matching Camera's
            // rule that the metadata node is video + 1. For example, node 3 is camera b's metadata
            // node, because b.video is 2.
            state->capabilities = V4L2_CAP_STREAMING | (node % 2 ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE);
            QVERIFY(tb.attach(QStringLiteral("/dev/video%1").arg(node), state));
        }

        auto backend = usb::makeLinuxBackend();
        // The filter lists two vendor IDs, but only the two cameras match. The foreign device and
        // the root hubs are left out.
        const QList<usb::PlatformDevice> devices =
            backend->enumerate({QStringLiteral("3f5b"), QStringLiteral("2e7e")});
        QCOMPARE(devices.size(), 2);
        // The order of the result is not fixed, so the camera is picked by its pid.
        const usb::PlatformDevice &da = devices.at(0).usb.value(QStringLiteral("pid")) == QLatin1String("4068")
            ? devices.at(0)
            : devices.at(1);
        // Comparing addresses picks whichever element was not chosen for da.
        const usb::PlatformDevice &db = &da == &devices.at(0) ? devices.at(1) : devices.at(0);

        const QString locA = QStringLiteral("92bc19c0_1"); // MD5("pci0000:00/0000:00:14.0/usb2")
        const QString locB = QStringLiteral("2059cc8e_1"); // MD5("pci0000:00/0000:00:14.0/usb1")
        const QString sysA = a.syspath();
        const QString sysB = b.syspath();
        auto lower = [](const QString &s) { return s.toLower(); };
        QJsonObject usbA{
            {"path", sysA},
            {"vid", "3f5b"},
            {"pid", "4068"},
            {"hardware_id", "USB\\VID_3F5B&PID_4068&REV_0102"},
            {"location", locA},
            {"device_id", "3f5b:4068-" + locA},
            {"name", "Lumo K4"},
            {"usb_speed", 0},
            {"serial_number", "SN-A1"},
            {"dfu_port_path", "2-1"}, // busnum and devpath: what dfu-util -p takes
            {"pairing_key_0", "usb2"},
            {"pairing_key_1", "usb1"},
            {"children",
             QJsonArray::fromStringList({
                 lower(sysA + "/2-1:1.0"),
                 lower("/sys" + a.videoPath(0)),
                 lower("/sys" + a.videoPath(1)),
                 lower(sysA + "/2-1:1.2"),
                 lower("/sys" + a.cardPath()),
                 lower("/sys" + a.cardPath() + "/controlC1"),
                 lower(sysA + "/2-1:1.4"),
                 lower("/sys" + a.hidDevicePath()),
                 lower("/sys" + a.hidrawPath()),
             })},
        };
        // Both records are normalised first, so the comparison ignores the order in which udev
        // lists children.
        QCOMPARE(json(normalised(da.usb)), json(normalised(usbA)));
        // The children array holds lower-case sysfs paths, and the HID device's path is among
        // them.
        QVERIFY(da.usb.value("children").toArray().contains("/sys" + a.hidDevicePath().toLower()));

        QCOMPARE(da.hid.size(), 1);
        // Unlike the USB record, the hidraw record's device_id has no location suffix.
        QCOMPARE(json(da.hid.at(0)), json(QJsonObject{
                                         {"path", "/dev/hidraw0"},
                                         {"vid", "3f5b"},
                                         {"pid", "4068"},
                                         {"hardware_id", "USB\\VID_3F5B&PID_4068&REV_0102"},
                                         {"device_id", "3f5b:4068"},
                                     }));
        QCOMPARE(da.uvc.size(), 1); // the metadata node is not a camera
        QCOMPARE(json(da.uvc.at(0)), json(QJsonObject{
                                         {"path", "/dev/video0"},
                                         {"vid", "3f5b"},
                                         {"pid", "4068"},
                                         {"hardware_id", "USB\\VID_3F5B&PID_4068&REV_0102"},
                                         {"location", locA},
                                         {"device_id", "3f5b:4068-" + locA},
                                         {"name", "Lumo K4"},
                                         {"usb_speed", 0},
                                     }));
        QCOMPARE(da.uac.size(), 1);
        // The audio record's path is the card's sysfs directory rather than a /dev node.
        QCOMPARE(json(da.uac.at(0)), json(QJsonObject{
                                         {"path", "/sys" + a.cardPath()},
                                         {"vid", "3f5b"},
                                         {"pid", "4068"},
                                         {"hardware_id", "USB\\VID_3F5B&PID_4068&REV_0102"},
                                         {"location", locA},
                                         {"device_id", "3f5b:4068-" + locA},
                                         {"name", "K4"},
                                         {"usb_speed", 0},
                                     }));

        // The USB 2.0 half of the connector, no serial: no serial_number key.
        QCOMPARE(db.usb.value("path").toString(), sysB);
        QCOMPARE(db.usb.value("hardware_id").toString(), QStringLiteral("USB\\VID_3F5B&PID_4066&REV_00A1"));
        QCOMPARE(db.usb.value("device_id").toString(), "3f5b:4066-" + locB);
        // Speed 480 maps to usb_speed 1, while camera a at 5000 got 0.
        QCOMPARE(db.usb.value("usb_speed").toInt(), 1);
        QVERIFY(!db.usb.contains("serial_number"));
        QCOMPARE(db.usb.value("dfu_port_path").toString(), QStringLiteral("1-1"));
        // The pairing keys are mirrored with respect to camera a: the device's own root hub comes
        // first and the peer port's hub second, so both halves of one connector name the same
        // pair.
        QCOMPARE(db.usb.value("pairing_key_0").toString(), QStringLiteral("usb1"));
        QCOMPARE(db.usb.value("pairing_key_1").toString(), QStringLiteral("usb2"));
        QCOMPARE(db.hid.size(), 1);
        QCOMPARE(db.hid.at(0).value("path").toString(), QStringLiteral("/dev/hidraw1"));
        QCOMPARE(db.uvc.size(), 1);
        QCOMPARE(db.uvc.at(0).value("path").toString(), QStringLiteral("/dev/video2"));
        QCOMPARE(db.uvc.at(0).value("usb_speed").toInt(), 1);
        QCOMPARE(db.uac.size(), 1);

        // Vendor filter: only the foreign device; no filter: root hubs too.
        const auto foreign = backend->enumerate({QStringLiteral("046d")});
        QCOMPARE(foreign.size(), 1);
        // The foreign device has no hidraw, video or card description, so all three interface
        // lists are empty.
        QVERIFY(foreign.at(0).hid.isEmpty() && foreign.at(0).uvc.isEmpty() && foreign.at(0).uac.isEmpty());
        QVERIFY(foreign.at(0).usb.contains("pairing_key_1")); // a port without peer: empty, not absent
        QCOMPARE(foreign.at(0).usb.value("pairing_key_1").toString(), QString());
        QCOMPARE(foreign.at(0).usb.value("pairing_key_0").toString(), QStringLiteral("usb1"));
        // With no filter, all five USB devices are returned: the two cameras, the foreign device
        // and the two root hubs.
        QCOMPARE(backend->enumerate({}).size(), 5);

        // hidapi lists a node once per top-level usage page.
        QSet<QPair<QString, int>> collections;
        // The expected pairs show two hidraw nodes, each listed once for each of the two top-level
        // usage pages.
        const auto list = backend->hidCollections();
        for (const auto &c : list)
            collections.insert({c.path, c.usagePage});
        QCOMPARE(list.size(), 4);
        QCOMPARE(collections, (QSet<QPair<QString, int>>{{"/dev/hidraw0", 0xff00},
                                                         {"/dev/hidraw0", 0xff01},
                                                         {"/dev/hidraw1", 0xff00},
                                                         {"/dev/hidraw1", 0xff01}}));
    }

    // Checks that hidOpen and hidCollections both take usb::hidapiGlobalLock(), so that hidapi's
    // process-wide calls never overlap.
    void hidapiGlobalCallsAreSerialised()
    {
        fake::Testbed tb;
        QVERIFY(tb.add(fake::rootHubs()));
        auto backend = usb::makeLinuxBackend();
        std::atomic<int> done{0};
        // The lock is taken before either thread starts, so both calls must block until it is
        // released.
        QMutexLocker held(&usb::hidapiGlobalLock());
        // Device workers open while the scan thread enumerates: both wait for the lock.
        std::thread opener([&] { backend->hidOpen(QStringLiteral("/dev/hidraw-none")); ++done; });
        std::thread lister([&] { backend->hidCollections(); ++done; });
        // If either call skipped the lock, it would finish within these 200 ms and done would no
        // longer be 0.
        QTest::qWait(200);
        QCOMPARE(done.load(), 0);
        // Once the lock is released, both threads can finish. The joins wait for them before done
        // is checked.
        held.unlock();
        opener.join();
        lister.join();
        QCOMPARE(done.load(), 2);
    }

    void hotplugEmitsChangedAndEnumerationFollows()
    {
        fake::Testbed tb; // before the monitor: a monitor made earlier sees no events
        QVERIFY(tb.add(fake::rootHubs()));
        auto backend = usb::makeLinuxBackend();
        backend->startMonitoring();
        backend->startMonitoring(); // idempotent: one monitor, one signal per burst
        QSignalSpy changed(backend.get(), &usb::Backend::changed);
        const QStringList vids{QStringLiteral("3f5b")};
        // A monitored backend still enumerates on demand. Nothing matches yet because only the
        // root hubs exist.
        QVERIFY(backend->enumerate(vids).isEmpty());

        Camera cam;
        QVERIFY(tb.add(cam.description()));
        QVERIFY(changed.wait(5000));
        // Extra time for any late signal from the same plug to arrive before the count is checked.
        QTest::qWait(50);
        QCOMPARE(changed.size(), 1); // the plug's burst of events is folded into one
        auto devices = backend->enumerate(vids);
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices.at(0).hid.size(), 1);
        // No handler is attached to /dev/video0 here.
        QCOMPARE(devices.at(0).uvc.size(), 1); // node not queryable: index 0 is the capture node
        QCOMPARE(devices.at(0).uvc.at(0).value("path").toString(), QStringLiteral("/dev/video0"));
        QCOMPARE(devices.at(0).uac.size(), 1);

        changed.clear();
        tb.unplug(cam);
        QVERIFY(changed.wait(5000));
        QVERIFY(backend->enumerate(vids).isEmpty());

        // Plugged back into the same port. (One testbed cannot hand out a node name twice;
        // node reuse is covered with fresh testbeds below.)
        changed.clear();
        // The replugged camera gets new hidraw, video and card numbers. The same description with
        // the old numbers could not be added to this testbed.
        cam.hidraw = 1;
        cam.video = 2;
        cam.card = 2;
        QVERIFY(tb.add(cam.description()));
        QVERIFY(changed.wait(5000));
        devices = backend->enumerate(vids);
        QCOMPARE(devices.size(), 1);
        // The USB path is the same as before the unplug, because the port and devpath have not
        // changed.
        QCOMPARE(devices.at(0).usb.value("path").toString(), cam.syspath());
        QCOMPARE(devices.at(0).hid.at(0).value("path").toString(), QStringLiteral("/dev/hidraw1"));
        QCOMPARE(devices.at(0).uvc.at(0).value("path").toString(), QStringLiteral("/dev/video2"));
    }

    void hidWriteReadRoundTrip()
    {
        fake::Testbed tb;
        Camera cam;
        QVERIFY(tb.add(fake::rootHubs()));
        QVERIFY(tb.add(cam.description()));
        QVERIFY(tb.attach(QStringLiteral("/dev/hidraw0"), fake::hidState(cam)));
        const int deviceEnd = tb.deviceFd(QStringLiteral("/dev/hidraw0"));
        QVERIFY(deviceEnd >= 0);

        auto backend = usb::makeLinuxBackend();
        // No node /dev/hidraw7 exists in the testbed, so hidOpen returns an empty handle.
        QVERIFY(!backend->hidOpen(QStringLiteral("/dev/hidraw7")));
        auto handle = backend->hidOpen(QStringLiteral("/dev/hidraw0"));
        QVERIFY(handle);

        // hid_write sends exactly the given bytes, report ID 0 included.
        QByteArray request(65, '\0');
        for (int i = 1; i < request.size(); ++i)
            request[i] = char(i * 3);
        QCOMPARE(handle->write(reinterpret_cast<const std::uint8_t *>(request.constData()), request.size()), 65);
        // The device end is the pty master, so the bytes the backend wrote can be read back there.
        QCOMPARE(readFromDevice(deviceEnd, 65, 2000).toHex(), request.toHex());

        QByteArray reply(64, '\0');
        for (int i = 0; i < reply.size(); ++i)
            reply[i] = char(0xa0 ^ i);
        QCOMPARE(::write(deviceEnd, reply.constData(), reply.size()), ssize_t(64));
        std::uint8_t buffer[1024];
        const int n = handle->read(buffer, sizeof buffer, 2000);
        QCOMPARE(n, 64);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer), n).toHex(), reply.toHex());

        // Nothing pending: the read times out with 0.
        QCOMPARE(handle->read(buffer, sizeof buffer, 30), 0);
    }

    // identity() tells a node name reused by another device from the same device plugged back.
    void identityFollowsThePhysicalDevice()
    {
        // Each call builds its own testbed and removes it on return, so every camera passed in
        // gets /dev/hidraw0 in turn. The handle and backend are declared after tb, so they are
        // destroyed before the tree is removed.
        auto identityOf = [](const Camera &cam) {
            fake::Testbed tb;
            if (!tb.add(fake::rootHubs()) || !tb.add(cam.description())
                || !tb.attach(QStringLiteral("/dev/hidraw0"), fake::hidState(cam)))
                return QString();
            auto backend = usb::makeLinuxBackend();
            auto handle = backend->hidOpen(QStringLiteral("/dev/hidraw0"));
            return handle ? handle->identity() : QString();
        };
        Camera first;
        Camera samePort = first;
        samePort.serial = QStringLiteral("SN-B2"); // another camera of the same model, same port
        Camera otherPort = first;
        otherPort.devpath = QStringLiteral("2");
        Camera otherModel = first;
        otherModel.pid = QStringLiteral("407b");

        const QString id = identityOf(first);
        QVERIFY(!id.isEmpty());
        QVERIFY2(id.contains(QLatin1String("3f5b:4068")), qPrintable(id));
        // The same camera plugged in again yields the same identity string.
        QCOMPARE(identityOf(first), id);
        // A different serial, a different devpath or a different pid each yields a different
        // identity, even though every one of these cameras appears as /dev/hidraw0.
        QVERIFY(identityOf(samePort) != id);
        QVERIFY(identityOf(otherPort) != id);
        QVERIFY(identityOf(otherModel) != id);
    }

    void v4l2ControlsQuerySetAndDefault()
    {
        fake::Testbed tb;
        Camera cam;
        QVERIFY(tb.add(fake::rootHubs()));
        QVERIFY(tb.add(cam.description()));
        auto state = std::make_shared<fake::NodeState>();
        state->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        // The fields are in Control's order: min, max, step, default, current value. For example,
        // brightness ranges from -64 to 64 in steps of 1, with default 0 and current value 10.
        state->controls = {
            {V4L2_CID_BRIGHTNESS, {-64, 64, 1, 0, 10}},
            {V4L2_CID_AUTO_WHITE_BALANCE, {0, 1, 1, 1, 1}},
            {V4L2_CID_WHITE_BALANCE_TEMPERATURE, {2800, 6500, 10, 4600, 5000}},
            {V4L2_CID_POWER_LINE_FREQUENCY, {0, 2, 1, 1, 2}},
            {V4L2_CID_ZOOM_ABSOLUTE, {100, 500, 1, 100, 250}},
        };
        QVERIFY(tb.attach(QStringLiteral("/dev/video0"), state));

        auto backend = usb::makeLinuxBackend();
        // No handler is attached to /dev/video9, so uvcOpen returns an empty handle.
        QVERIFY(!backend->uvcOpen(QStringLiteral("/dev/video9")));
        auto uvc = backend->uvcOpen(QStringLiteral("/dev/video0"));
        QVERIFY(uvc);

        usb::UvcControl c;
        QVERIFY(uvc->query(QStringLiteral("white_balance_temperature"), c));
        QVERIFY(c.hasValue && c.hasRange && c.hasDefault);
        QCOMPARE(c.value, 5000);
        QCOMPARE(c.min, 2800);
        QCOMPARE(c.max, 6500);
        QCOMPARE(c.step, 10);
        QCOMPARE(c.defaultValue, 4600);

        QVERIFY(uvc->query(QStringLiteral("brightness"), c));
        QCOMPARE(c.value, 10);
        QCOMPARE(c.min, -64);
        QVERIFY(uvc->set(QStringLiteral("brightness"), -20));
        QVERIFY(uvc->query(QStringLiteral("brightness"), c));
        QCOMPARE(c.value, -20);
        // c still holds the brightness query from just above, so its defaultValue is 0.
        QVERIFY(uvc->set(QStringLiteral("brightness"), c.defaultValue)); // back to the default
        QVERIFY(uvc->query(QStringLiteral("brightness"), c));
        QCOMPARE(c.value, 0);

        QVERIFY(uvc->set(QStringLiteral("white_balance_automatic"), 0));
        QVERIFY(uvc->query(QStringLiteral("white_balance_automatic"), c));
        QCOMPARE(c.value, 0);
        QVERIFY(uvc->query(QStringLiteral("power_line_frequency"), c));
        QCOMPARE(c.value, 2);
        QVERIFY(uvc->query(QStringLiteral("zoom_absolute"), c));
        QCOMPARE(c.value, 250);

        // The value 100 is above brightness's max of 64.
        QVERIFY(!uvc->set(QStringLiteral("brightness"), 100)); // the driver refuses: ERANGE
        QVERIFY(!uvc->query(QStringLiteral("hue"), c));        // the camera lacks it
        QVERIFY(!uvc->set(QStringLiteral("hue"), 1));
        QVERIFY(!uvc->query(QStringLiteral("focus"), c)); // not a known name
    }
};

QTEST_GUILESS_MAIN(TestLinuxBackend)
#include "test_linuxbackend.moc"

// The USB layer (device monitor, HID and UVC controllers) on the real Linux backend against
// emulated devices: the paths where the two layers meet.

#include "fakedevices.h"

#include "devices/devicecontroller_p.h"
#include "usb/devicemonitor.h"
#include "usb/hidcontroller.h"
#include "usb/os/linux/linuxbackend.h"
#include "usb/uvccontroller.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <stdexcept>

using fake::Camera;
using usb::uvc::ControlProp;

namespace {
// The user and group ID that zvx switches to in listingNamesNodesWithoutAccess. The same ID also
// owns that test's profile directory.
constexpr uid_t kNobody = 65534;
} // namespace

// One emulated camera whose /dev/video0 answers V4L2 control ioctls, opened through the UVC
// controller on the real backend.
struct UvcCamera {
    // Members are destroyed in reverse order: uvc goes before the backend it refers to, and the
    // testbed goes last, after both have released their nodes.
    fake::Testbed tb;
    Camera cam;
    std::shared_ptr<fake::NodeState> state = std::make_shared<fake::NodeState>();
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<usb::uvc::Controller> uvc;
    usb::uvc::InterfaceDesc desc;

    // Fills the testbed and attaches the V4L2 handler before creating the backend and controller.
    // It returns false at the first step that fails, leaving the later members empty.
    bool start(const QMap<std::uint32_t, fake::NodeState::Control> &controls)
    {
        if (!tb.add(fake::rootHubs()) || !tb.add(cam.description()))
            return false;
        // The node reports video capture only.
        state->capabilities = V4L2_CAP_VIDEO_CAPTURE;
        state->controls = controls;
        if (!tb.attach(QStringLiteral("/dev/video0"), state))
            return false;
        backend = usb::makeLinuxBackend();
        uvc = std::make_unique<usb::uvc::Controller>(*backend);
        desc = uvc->open(QStringLiteral("/dev/video0"));
        return desc.isOpen();
    }
};

class TestLinuxStack : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // QSignalSpy can only record usb::InterfaceType arguments once the type is registered with
        // the meta-type system.
        qRegisterMetaType<usb::InterfaceType>();
    }

    // Plug and unplug seen through the monitor: one event per interface, each carrying the
    // owning USB device's identity.
    void monitorFollowsPlugAndUnplug()
    {
        fake::Testbed tb;
        QVERIFY(tb.add(fake::rootHubs()));
        auto backend = usb::makeLinuxBackend();
        DeviceMonitor monitor(*backend);
        // The vendor filter is set before monitoring starts, so the camera's interfaces are
        // reported as soon as they appear.
        monitor.setSupportedVids({QStringLiteral("3f5b")});
        QSignalSpy added(&monitor, &DeviceMonitor::interfaceAdded);
        QSignalSpy removed(&monitor, &DeviceMonitor::interfaceRemoved);
        monitor.startMonitoring();

        Camera cam;
        QVERIFY(tb.add(cam.description()));
        // Three interfaces per camera: HID, UVC and UAC. QTRY polls the count for up to 5 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(added.size(), 3, 5000);
        // The same device_id that the backend test expects for a camera on port 1 of usb2.
        const QString deviceId = QStringLiteral("3f5b:4068-92bc19c0_1");
        QMap<usb::InterfaceType, QJsonObject> byType;
        // Keying the records by type makes the checks independent of the order in which the
        // signals arrived.
        for (const auto &args : std::as_const(added))
            byType.insert(args.at(0).value<usb::InterfaceType>(), args.at(1).toJsonObject());
        QCOMPARE(byType.keys(), (QList{usb::InterfaceType::HID, usb::InterfaceType::UVC, usb::InterfaceType::UAC}));
        for (const QJsonObject &rec : std::as_const(byType)) {
            QCOMPARE(rec.value("device_id").toString(), deviceId);
            QCOMPARE(rec.value("serial_number").toString(), QStringLiteral("SN-A1"));
            QCOMPARE(rec.value("pairing_key_0").toString(), QStringLiteral("usb2"));
        }
        QCOMPARE(byType.value(usb::InterfaceType::HID).value("path").toString(), QStringLiteral("/dev/hidraw0"));
        QCOMPARE(byType.value(usb::InterfaceType::UVC).value("path").toString(), QStringLiteral("/dev/video0"));

        tb.unplug(cam);
        QTRY_COMPARE_WITH_TIMEOUT(removed.size(), 3, 5000);
        // The extra wait gives any stray event time to arrive. added must still be 3, so the
        // unplug produced no additions.
        QTest::qWait(50);
        QCOMPARE(added.size(), 3);
        QVERIFY(monitor.knownInterfaces().isEmpty());
    }

    // The shipped program picks the real backend and reports the emulated camera. The child
    // process inherits the testbed through the environment.
    void programDumpsInterfaces()
    {
        // The binary's location is taken from ZVX_BINARY_DIR. The test is skipped when the binary
        // is missing.
        const QString zvx = qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx");
        if (!QFileInfo::exists(zvx))
            QSKIP("zvx is not built");
        fake::Testbed tb;
        QVERIFY(tb.add(fake::rootHubs()));
        Camera cam;
        QVERIFY(tb.add(cam.description()));

        // A private profile: another zvx of a parallel test must not hold the instance lock.
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Every XDG directory and HOME point into the temporary directory, so this run shares no
        // files with other processes.
        for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME"})
            env.insert(QString::fromLatin1(var), profile.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(zvx, {QStringLiteral("--dump-interfaces")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        QJsonParseError error{};
        // The output is expected to be a JSON array of objects, each with a "type" string and a
        // "record" object. Any parse error fails the comparison below.
        const QJsonArray out = QJsonDocument::fromJson(p.readAllStandardOutput(), &error).array();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList seen;
        for (const auto &entry : out) {
            const QJsonObject rec = entry.toObject().value("record").toObject();
            seen << entry.toObject().value("type").toString() + QLatin1Char(' ') + rec.value("path").toString();
            QCOMPARE(rec.value("device_id").toString(), QStringLiteral("3f5b:4068-92bc19c0_1"));
        }
        // Sorted because the order of the dump is not fixed. The expected list is already in
        // sorted order.
        seen.sort();
        QCOMPARE(seen, (QStringList{"HID /dev/hidraw0", "UAC /sys" + cam.cardPath(), "UVC /dev/video0"}));
    }

    // Without the udev rules the user cannot open the camera's nodes: the listing names them
    // instead of hiding the device. zvx runs as an unprivileged user in the same testbed; its
    // nodes (pseudo-terminals owned by root) refuse that user.
    void listingNamesNodesWithoutAccess()
    {
        const QString zvx = qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx");
        if (!QFileInfo::exists(zvx))
            QSKIP("zvx is not built");
        // Only root can switch the child to another user, so the test is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("needs root to run zvx as another user");
        fake::Testbed tb;
        QVERIFY(tb.add(fake::rootHubs()));
        Camera cam;
        QVERIFY(tb.add(cam.description()));
        // The unprivileged user reads the emulated sysfs like a real one.
        const QString root = QString::fromUtf8(umockdev_testbed_get_root_dir(tb.tb()));
        // a+rX gives every user read access to all files and search access to directories, without
        // making plain files executable.
        QVERIFY(QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rX"), root}) == 0);
        // umockdev's preload reaches the testbed through sockets, as that user too.
        QVERIFY(QProcess::execute(QStringLiteral("find"), {root, QStringLiteral("-type"), QStringLiteral("s"),
                                                           QStringLiteral("-exec"), QStringLiteral("chmod"),
                                                           QStringLiteral("a+rw"), QStringLiteral("{}"),
                                                           QStringLiteral("+")})
                == 0);

        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        // The unprivileged user must be able to write its own profile, since all the XDG
        // directories and HOME point here.
        QVERIFY(::chown(QFile::encodeName(profile.path()).constData(), kNobody, kNobody) == 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME"})
            env.insert(QString::fromLatin1(var), profile.path());
        env.remove(QStringLiteral("ZVX_VBUS"));
        QProcess p;
        p.setProcessEnvironment(env);
        // Runs in the child before zvx starts. Supplementary groups and the group are dropped
        // while still root, then the user. Any failure exits with code 99, so the exit-code check
        // below fails instead of zvx running as root.
        p.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(99);
        });
        p.start(zvx, {QStringLiteral("--list-devices")});
        QVERIFY(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        // Both output streams go into the failure message, so a refusal is explained even when zvx
        // reported it on stderr.
        const QString both = out + QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitCode() == 0, qPrintable(both));
        // Before the camera appears in the listing, its enumeration must have succeeded through
        // the readable sysfs.
        QVERIFY2(out.contains(QStringLiteral("Found 1 device(s):")), qPrintable(both));
        QVERIFY2(out.contains(QStringLiteral("  Access:      no access to /dev/hidraw0: install the udev rules, see README\n")),
                 qPrintable(both));
        QVERIFY2(out.contains(QStringLiteral("  Access:      no access to /dev/video0: install the udev rules, see README\n")),
                 qPrintable(both));
    }

    // A camera that keeps its microphone is a camera whichever of its interfaces reaches the
    // controller first.
    void cameraKindFromCatalog_data()
    {
        // The rows store plain ints, converted back to usb::InterfaceType when fed to the
        // controller.
        QTest::addColumn<QList<int>>("order"); // usb::InterfaceType values
        const int hid = int(usb::InterfaceType::HID), uvc = int(usb::InterfaceType::UVC), uac = int(usb::InterfaceType::UAC);
        QTest::newRow("audio first") << QList<int>{uac, hid, uvc};
        QTest::newRow("video first") << QList<int>{uvc, uac, hid};
    }

    void cameraKindFromCatalog()
    {
        QFETCH(QList<int>, order);
        fake::Testbed tb;
        Camera cam;
        cam.pid = QStringLiteral("4079");
        QVERIFY(tb.add(fake::rootHubs()));
        QVERIFY(tb.add(cam.description()));
        auto video = std::make_shared<fake::NodeState>();
        video->capabilities = V4L2_CAP_VIDEO_CAPTURE;
        QVERIFY(tb.attach(QStringLiteral("/dev/video0"), video));
        QVERIFY(tb.attach(QStringLiteral("/dev/hidraw0"), fake::hidState(cam)));
        auto backend = usb::makeLinuxBackend();

        QMap<int, QJsonObject> records;
        {
            DeviceMonitor monitor(*backend);
            monitor.setSupportedVids({QStringLiteral("3f5b")});
            QObject::connect(&monitor, &DeviceMonitor::interfaceAdded,
                             [&](usb::InterfaceType t, const QJsonObject &r) { records.insert(int(t), r); });
            monitor.enumerateDevices();
        }
        QCOMPARE(records.size(), 3);
        DeviceController ctrl(*backend);
        // The records are fed straight to the controller's implementation in the row's order, with
        // no monitor in between.
        for (int t : std::as_const(order))
            controllerImpl(ctrl)->onInterfaceAdded(usb::InterfaceType(t), records.value(t));
        // All three interfaces merge into one device whichever arrived first.
        QCOMPARE(ctrl.getDeviceIds().size(), 1);
        const QString id = ctrl.getDeviceIds().value(0);
        QVERIFY(ctrl.getCameraDevice(id));
        const QStringList caps = ctrl.getVolatileDetails(id).value("caps").toStringList();
        QVERIFY2(caps.contains("hid") && caps.contains("uvc") && caps.contains("uac"), qPrintable(caps.join(',')));
    }

    // A HIDDevice whose node was taken over by another camera after an unplug is refused on
    // reopen; the camera that comes back is accepted.
    void hidReopenChecksTheDevice()
    {
        Camera first;
        Camera other = first;
        other.serial = QStringLiteral("SN-B2");
        other.pid = QStringLiteral("407b");
        // Report ID 0 followed by 64 bytes, which is why each write returns 65.
        const QByteArray report = QByteArray(1, '\0') + QByteArray(64, 'r');

        auto tb = std::make_unique<fake::Testbed>();
        QVERIFY(tb->add(fake::rootHubs()));
        QVERIFY(tb->add(first.description()));
        QVERIFY(tb->attach(QStringLiteral("/dev/hidraw0"), fake::hidState(first)));
        auto backend = usb::makeLinuxBackend();
        usb::hid::Controller hid(*backend);
        hid.enumerate();
        // The path is given in upper case and still finds the node's two usage pages, so this
        // lookup does not depend on letter case.
        QCOMPARE(hid.getUsagePages(QStringLiteral("/dev/HIDRAW0")), (QList<quint16>{0xff00, 0xff01}));
        const QList<usb::hid::InterfaceDesc> descs = hid.open(QStringLiteral("/dev/hidraw0"));
        // One descriptor for each of the node's two usage pages.
        QCOMPARE(descs.size(), 2);

        usb::hid::HIDDevice device(descs.at(0), *backend);
        QVERIFY(device.isOpen());
        QCOMPARE(hid.write(device, report), 65);
        // Nothing is written to the device end, so the read runs into its 20 ms timeout.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, hid.read(device, 20)); // a timeout keeps the handle
        QVERIFY(!device.needsReopen);
        // An unplug fails the next transfer with ENODEV, which marks it; umockdev's stale node
        // blocks instead, so the mark is set here.
        device.needsReopen = true;

        auto replug = [&](const Camera &cam) {
            // The old tree is removed before the new testbed is created.
            tb.reset(); // a fresh testbed: the only way umockdev hands out /dev/hidraw0 again
            tb = std::make_unique<fake::Testbed>();
            return tb->add(fake::rootHubs()) && tb->add(cam.description())
                && tb->attach(QStringLiteral("/dev/hidraw0"), fake::hidState(cam));
        };
        auto writeError = [&]() -> QString {
            try {
                hid.write(device, report);
            } catch (const std::runtime_error &e) {
                return QString::fromLatin1(e.what());
            }
            return {};
        };
        QVERIFY(replug(other));
        // The camera now on /dev/hidraw0 has a different serial and pid, so the reopen is refused
        // with this message.
        QCOMPARE(writeError(), QStringLiteral("Invalid HID device handle or device disconnected."));
        QVERIFY(replug(first));
        // An empty string means the write threw nothing: the original camera is back on the node
        // and the handle was reopened.
        QCOMPARE(writeError(), QString());
        QCOMPARE(hid.write(device, report), 65);
    }

    // Every ControlProp reaches the V4L2 control it stands for.
    void uvcControlsMapToV4l2_data()
    {
        // Each row pairs a ControlProp, stored as an int, with the V4L2 control ID it should
        // reach.
        QTest::addColumn<int>("prop");
        QTest::addColumn<uint>("cid");
        QTest::newRow("Zoom") << int(ControlProp::Zoom) << uint(V4L2_CID_ZOOM_ABSOLUTE);
        QTest::newRow("Pan") << int(ControlProp::Pan) << uint(V4L2_CID_PAN_ABSOLUTE);
        QTest::newRow("Tilt") << int(ControlProp::Tilt) << uint(V4L2_CID_TILT_ABSOLUTE);
        QTest::newRow("PowerLineFrequency") << int(ControlProp::PowerLineFrequency) << uint(V4L2_CID_POWER_LINE_FREQUENCY);
        QTest::newRow("WhiteBalance") << int(ControlProp::WhiteBalance) << uint(V4L2_CID_WHITE_BALANCE_TEMPERATURE);
        QTest::newRow("BacklightCompensation") << int(ControlProp::BacklightCompensation) << uint(V4L2_CID_BACKLIGHT_COMPENSATION);
        QTest::newRow("Brightness") << int(ControlProp::Brightness) << uint(V4L2_CID_BRIGHTNESS);
        QTest::newRow("Contrast") << int(ControlProp::Contrast) << uint(V4L2_CID_CONTRAST);
        QTest::newRow("Hue") << int(ControlProp::Hue) << uint(V4L2_CID_HUE);
        QTest::newRow("Saturation") << int(ControlProp::Saturation) << uint(V4L2_CID_SATURATION);
        QTest::newRow("Sharpness") << int(ControlProp::Sharpness) << uint(V4L2_CID_SHARPNESS);
        QTest::newRow("Gamma") << int(ControlProp::Gamma) << uint(V4L2_CID_GAMMA);
    }
    void uvcControlsMapToV4l2()
    {
        QFETCH(int, prop);
        QFETCH(uint, cid);
        UvcCamera camera;
        // The control under test starts at value 2 with default 3. Its max of 6500 admits
        // white-balance temperatures as well. Automatic white balance is present because setting
        // WhiteBalance switches it off first.
        QVERIFY(camera.start({
            {cid, {0, 6500, 1, 3, 2}},
            {V4L2_CID_AUTO_WHITE_BALANCE, {0, 1, 1, 1, 1}},
        }));
        auto &uvc = *camera.uvc;
        auto &desc = camera.desc;
        auto &state = camera.state;

        int value = -1;
        QVERIFY(uvc.getValue(desc, ControlProp(prop), value));
        QCOMPARE(value, 2);
        QVERIFY(uvc.setValue(desc, ControlProp(prop), 1));
        {
            // The state is shared with umockdev's worker thread, which writes the control values,
            // so it is read under its mutex.
            std::lock_guard lock(state->mutex);
            QCOMPARE(state->controls.value(cid).value, 1);
        }
        // setToDefault writes the control's default, 3, which getValue then reads back.
        QVERIFY(uvc.setToDefault(desc, ControlProp(prop)));
        QVERIFY(uvc.getValue(desc, ControlProp(prop), value));
        QCOMPARE(value, 3);
        uvc.close(desc);
    }

    // Automatic white balance over V4L2: 0 = automatic on; a non-zero value switches it off and
    // sets the temperature.
    void uvcAutoWhiteBalance()
    {
        UvcCamera camera;
        // The automatic control starts at 0 (off, in V4L2 terms), and the temperature starts at
        // 5000.
        QVERIFY(camera.start({
            {V4L2_CID_AUTO_WHITE_BALANCE, {0, 1, 1, 1, 0}},
            {V4L2_CID_WHITE_BALANCE_TEMPERATURE, {2800, 6500, 10, 4600, 5000}},
        }));
        auto &uvc = *camera.uvc;
        auto &desc = camera.desc;
        auto &state = camera.state;
        auto control = [&](std::uint32_t cid) {
            std::lock_guard lock(state->mutex);
            return state->controls.value(cid).value;
        };

        int value = -1;
        // The mapping is inverted: ControlProp value 0 sets the V4L2 automatic control to 1, and
        // getValue maps it back to 1 here.
        QVERIFY(uvc.setValue(desc, ControlProp::AutoWhiteBalance, 0));
        QCOMPARE(control(V4L2_CID_AUTO_WHITE_BALANCE), 1);
        QVERIFY(uvc.getValue(desc, ControlProp::AutoWhiteBalance, value));
        QCOMPARE(value, 1);

        // A non-zero value is a temperature: automatic is written as 0 and 4000 goes to the
        // temperature control.
        QVERIFY(uvc.setValue(desc, ControlProp::AutoWhiteBalance, 4000));
        QCOMPARE(control(V4L2_CID_AUTO_WHITE_BALANCE), 0);
        QCOMPARE(control(V4L2_CID_WHITE_BALANCE_TEMPERATURE), 4000);

        // Automatic is switched back on first, so the next step has to switch it off again.
        QVERIFY(uvc.setValue(desc, ControlProp::AutoWhiteBalance, 0));
        QVERIFY(uvc.setValue(desc, ControlProp::WhiteBalance, 3000)); // switches automatic off first
        QCOMPARE(control(V4L2_CID_AUTO_WHITE_BALANCE), 0);
        QCOMPARE(control(V4L2_CID_WHITE_BALANCE_TEMPERATURE), 3000);
    }
};

QTEST_GUILESS_MAIN(TestLinuxStack)
#include "test_linuxstack.moc"

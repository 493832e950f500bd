// HID and UVC access over a fake backend: the reopen rule and its error texts, the
// white-balance rule and the controls without ranges.

#include "support/fakebackend.h"
#include "usb/hidcontroller.h"
#include "usb/uvccontroller.h"

#include <QTest>

#include <stdexcept>

namespace {

// Collects the debug messages of category "hid_" while captureHid is installed; the test clears it
// before installing.
QStringList g_hidDebug;
QtMessageHandler g_previous = nullptr;

// Keeps only debug messages of the "hid_" category. Every message, kept or not, is then passed on
// to g_previous, the handler that qInstallMessageHandler returned, so other output still appears.
void captureHid(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    if (type == QtDebugMsg && ctx.category && qstrcmp(ctx.category, "hid_") == 0)
        g_hidDebug.append(msg);
    g_previous(type, ctx, msg);
}

// The text of the exception a call throws, or "" when it does not throw.
template <typename F>
QString thrownText(F &&f)
{
    // Only std::runtime_error and types derived from it are caught; any other exception escapes
    // and fails the test.
    try {
        f();
    } catch (const std::runtime_error &e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

// The path is 30 characters long, which is more than the 25 characters a read error keeps.
const QString kLongPath = QStringLiteral("/dev/bus/virtual/cam-0001/hid0");
// Text thrown while the handle is closed and cannot be opened again, including when a reopen
// reaches a different device.
const QString kInvalid = QStringLiteral("Invalid HID device handle or device disconnected.");

// Builds a control whose value, range and default are all present, so only a missing control or a
// property without ranges can make a call fail.
usb::UvcControl control(int value, int min, int max, int step, int def)
{
    usb::UvcControl c;
    c.hasValue = true;
    c.value = value;
    c.hasRange = true;
    c.min = min;
    c.max = max;
    c.step = step;
    c.hasDefault = true;
    c.defaultValue = def;
    return c;
}

} // namespace

class TestHidUvc : public QObject {
    Q_OBJECT
private slots:
    void usagePagesAndOpenChecks();
    void failedReadMarksForReopenTimeoutDoesNot();
    void unpluggedDeviceThrowsUntilBack();
    void reopenRefusesAnotherDeviceOnTheSameNode();
    void firmwarePacketsAreNotLogged();

    void v4l2Names_data();
    void v4l2Names();
    void autoWhiteBalanceRule();
    void temperatureSwitchesAutomaticOffFirst();
    void rangesAndDefaults();
    void invalidHandleAndUnknownControl();
};

void TestHidUvc::usagePagesAndOpenChecks()
{
    fake::Backend backend;
    // cam1/hid0 has two usage pages and cam2/hid0 has one. Only cam1/hid0 also has a node in
    // backend.hid, so it is the only path that can be opened.
    backend.collections = {{"cam1/hid0", 0xFF00}, {"cam2/hid0", 0xFF00}, {"cam1/hid0", 0xFF01}};
    backend.hid.insert("cam1/hid0", std::make_shared<fake::HidNode>());
    usb::hid::Controller hid(backend);
    // Usage pages come from a cache that enumerate() fills, so even a listed path gives an empty
    // list before that call.
    QVERIFY(hid.getUsagePages("cam1/hid0").isEmpty()); // nothing cached yet
    hid.enumerate();

    // Lookup ignores case: "CAM1/HID0" finds the lowercase entries, and the pages come back in
    // collection order.
    QCOMPARE(hid.getUsagePages("CAM1/HID0"), (QList<quint16>{0xFF00, 0xFF01}));
    // open yields one descriptor per usage page and carries the stored lowercase path, not the
    // spelling that was passed in.
    QCOMPARE(hid.open("Cam1/Hid0"),
             (QList<usb::hid::InterfaceDesc>{{"cam1/hid0", 0xFF00}, {"cam1/hid0", 0xFF01}}));
    QVERIFY(hid.open("cam2/hid0").isEmpty()); // listed but cannot be opened
    QVERIFY(hid.canOpen({"cam1/hid0", 0xFF00}));
    QVERIFY(!hid.canOpen({"cam2/hid0", 0xFF00}));
}

void TestHidUvc::failedReadMarksForReopenTimeoutDoesNot()
{
    fake::Backend backend;
    auto node = std::make_shared<fake::HidNode>();
    backend.hid.insert(kLongPath, node);
    usb::hid::Controller hid(backend);
    // Constructing the device already opens the node, which is why opens is 1 before any transfer.
    usb::hid::HIDDevice dev({kLongPath, 0xFF01}, backend);
    QVERIFY(dev.isOpen());
    QCOMPARE(node->opens, 1);

    // write returns the number of bytes sent, here all 3.
    QCOMPARE(hid.write(dev, QByteArray("\x09\x01\x02", 3)), 3);
    node->input.push_back(QByteArray("\x09\xAA", 2));
    QCOMPARE(hid.read(dev, 10), QByteArray("\x09\xAA", 2));
    QCOMPARE(node->opens, 1); // a working handle is not reopened

    // A timeout is reported like a failure, but keeps the handle: reopening would drop the
    // reports the device queues meanwhile (a snapshot stream that starts just then was lost).
    const QString readError = kLongPath.left(25).prepend("Unable to read from the device") + " at usage page 0xff01";
    // No input is queued, so the read times out and throws. The expected text is the message, then
    // directly the first 25 characters of the path, " at usage page " and the page as four
    // lowercase hex digits: "Unable to read from the device/dev/bus/virtual/cam-0001 at usage page
    // 0xff01".
    QCOMPARE(thrownText([&] { hid.read(dev, 10); }), readError);
    QVERIFY(!dev.needsReopen);
    node->input.push_back(QByteArray("\xBB\x02", 2));
    QCOMPARE(hid.read(dev, 10), QByteArray("\xBB\x02", 2));
    QCOMPARE(node->opens, 1);

    // A failed read marks the device, and the next transfer reopens it.
    node->failReads = 1;
    QCOMPARE(thrownText([&] { hid.read(dev, 10); }), readError);
    QVERIFY(dev.needsReopen);
    // The next transfer reopens first, which raises opens to 2 and clears the mark, and only then
    // writes.
    QCOMPARE(hid.write(dev, QByteArray("\x09\x03", 2)), 2);
    QCOMPARE(node->opens, 2);
    QVERIFY(!dev.needsReopen);
}

void TestHidUvc::unpluggedDeviceThrowsUntilBack()
{
    fake::Backend backend;
    auto node = std::make_shared<fake::HidNode>();
    backend.hid.insert("cam1/hid0", node);
    usb::hid::Controller hid(backend);
    usb::hid::HIDDevice dev({"cam1/hid0", 0x00AB}, backend);

    node->failWrites = 1;
    node->openable = false; // unplugged
    // The first failure still throws the transfer text. The short path is kept whole, and page
    // 0x00AB is printed with four digits.
    QCOMPARE(thrownText([&] { hid.write(dev, QByteArray("\x01", 1)); }),
             QStringLiteral("Unable to write to the devicecam1/hid0 at usage page 0x00ab"));
    // While the node cannot be opened, each later write and read, on both rounds, throws kInvalid
    // instead of a transfer error.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(thrownText([&] { hid.write(dev, QByteArray("\x01", 1)); }), kInvalid);
        QCOMPARE(thrownText([&] { hid.read(dev, 5); }), kInvalid);
    }
    QVERIFY(!dev.isOpen());

    node->openable = true; // plugged back
    // After the node is plugged back, the next transfer reopens the same HIDDevice without
    // constructing a new one.
    QCOMPARE(hid.write(dev, QByteArray("\x01\x02", 2)), 2);
}

void TestHidUvc::reopenRefusesAnotherDeviceOnTheSameNode()
{
    fake::Backend backend;
    auto node = std::make_shared<fake::HidNode>();
    node->identity = "camA|AAAA";
    backend.hid.insert("cam/hid0", node);
    usb::hid::Controller hid(backend);
    // Not openable at construction: the first transfer opens and records who it reached.
    node->openable = false;
    usb::hid::HIDDevice dev({"cam/hid0", 0xFF00}, backend);
    QVERIFY(!dev.isOpen());
    node->openable = true;
    // This first transfer opens the node and records its identity in dev.identity.
    QCOMPARE(hid.write(dev, QByteArray("\x01", 1)), 1);
    QCOMPARE(dev.identity, QStringLiteral("camA|AAAA"));

    // The node name is reused by another camera after an unplug.
    node->failWrites = 1;
    QVERIFY(!thrownText([&] { hid.write(dev, QByteArray("\x01", 1)); }).isEmpty());
    node->identity = "camB|BBBB";
    // The reopen reaches identity "camB|BBBB", which differs from the recorded "camA|AAAA", so it
    // is refused with kInvalid and nothing reaches the node: written still holds a single report.
    QCOMPARE(thrownText([&] { hid.write(dev, QByteArray("\x01", 1)); }), kInvalid);
    QCOMPARE(node->written.size(), 1);

    node->identity = "camA|AAAA";
    // With the recorded identity back, the reopen is accepted and the write goes through.
    QCOMPARE(hid.write(dev, QByteArray("\x02", 1)), 1);
}

void TestHidUvc::firmwarePacketsAreNotLogged()
{
    fake::Backend backend;
    backend.hid.insert("cam1/hid0", std::make_shared<fake::HidNode>());
    usb::hid::Controller hid(backend);
    usb::hid::HIDDevice dev({"cam1/hid0", 0xFF00}, backend);
    g_hidDebug.clear();
    g_previous = qInstallMessageHandler(captureHid);
    // The 512-byte write produces no hid_ debug message; the 64-byte write produces exactly one.
    hid.write(dev, QByteArray(512, char(0xBB)));
    hid.write(dev, QByteArray(64, char(0x09)));
    // The handler is restored before the checks, because a failing QCOMPARE returns at once and
    // would otherwise leave captureHid installed.
    qInstallMessageHandler(g_previous);
    QCOMPARE(g_hidDebug.size(), 1);
    QVERIFY(g_hidDebug.first().startsWith("Writing 64 bytes to"));
}

void TestHidUvc::v4l2Names_data()
{
    QTest::addColumn<int>("prop");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("logName");
    // The row index is used as the ControlProp value, so the rows must stay in the enum's order, 0
    // to 12.
    const char *rows[][2] = {{"zoom_absolute", "Zoom"},
                             {"pan_absolute", "Pan"},
                             {"tilt_absolute", "Tilt"},
                             {"power_line_frequency", "PowerLineFrequency"},
                             {"white_balance_automatic", "AutoWhiteBalance"},
                             {"white_balance_temperature", "WhiteBalance"},
                             {"backlight_compensation", "BacklightCompensation"},
                             {"brightness", "Brightness"},
                             {"contrast", "Contrast"},
                             {"hue", "Hue"},
                             {"saturation", "Saturation"},
                             {"sharpness", "Sharpness"},
                             {"gamma", "Gamma"}};
    for (int i = 0; i < 13; ++i)
        QTest::newRow(rows[i][1]) << i << QString::fromLatin1(rows[i][0]) << QString::fromLatin1(rows[i][1]);
    // ControlProp(13), one past the last row, has no V4L2 name and is logged as "Unknown(13)".
    QTest::newRow("out of range") << 13 << QString() << QStringLiteral("Unknown(13)");
}

void TestHidUvc::v4l2Names()
{
    QFETCH(int, prop);
    QFETCH(QString, name);
    QFETCH(QString, logName);
    QCOMPARE(usb::uvc::controlV4l2Name(usb::uvc::ControlProp(prop)), name);
    QCOMPARE(usb::uvc::controlLogName(usb::uvc::ControlProp(prop)), logName);
}

namespace {
// Automatic white balance is off (0, default 1), temperature is 4600 in 2800..6500 step 10, power
// line frequency is 1 in 0..3, and brightness is 140 with default 128. Zoom and gamma are absent.
std::shared_ptr<fake::UvcNode> camera()
{
    auto node = std::make_shared<fake::UvcNode>();
    node->controls.insert("white_balance_automatic", control(0, 0, 1, 1, 1));
    node->controls.insert("white_balance_temperature", control(4600, 2800, 6500, 10, 4600));
    node->controls.insert("power_line_frequency", control(1, 0, 3, 1, 1));
    node->controls.insert("brightness", control(140, 0, 255, 1, 128));
    return node;
}
} // namespace

void TestHidUvc::autoWhiteBalanceRule()
{
    using usb::uvc::ControlProp;
    fake::Backend backend;
    auto node = camera();
    backend.uvc.insert("cam1/video0", node);
    usb::uvc::Controller uvc(backend);
    const usb::uvc::InterfaceDesc desc = uvc.open("cam1/video0");
    QVERIFY(desc.isOpen());

    int v = -1;
    // Setting AutoWhiteBalance to 0 writes white_balance_automatic=1, and getValue reads that
    // switch back as 1. So 0 selects automatic, while reads return the switch itself.
    QVERIFY(uvc.setValue(desc, ControlProp::AutoWhiteBalance, 0));
    QCOMPARE(node->setLog, QStringList{"white_balance_automatic=1"});
    QVERIFY(uvc.getValue(desc, ControlProp::AutoWhiteBalance, v));
    QCOMPARE(v, 1);

    node->setLog.clear();
    // A nonzero value is taken as a temperature: the switch goes off first, then 5200 is written,
    // and the log keeps that order.
    QVERIFY(uvc.setValue(desc, ControlProp::AutoWhiteBalance, 5200));
    QCOMPARE(node->setLog, (QStringList{"white_balance_automatic=0", "white_balance_temperature=5200"}));
    QVERIFY(uvc.getValue(desc, ControlProp::AutoWhiteBalance, v));
    QCOMPARE(v, 0);
    QVERIFY(uvc.getValue(desc, ControlProp::WhiteBalance, v));
    QCOMPARE(v, 5200);

    // The default of automatic white balance is "automatic".
    node->setLog.clear();
    // The default writes only the switch, using white_balance_automatic's default of 1.
    QVERIFY(uvc.setToDefault(desc, ControlProp::AutoWhiteBalance));
    QCOMPARE(node->setLog, QStringList{"white_balance_automatic=1"});
}

void TestHidUvc::temperatureSwitchesAutomaticOffFirst()
{
    using usb::uvc::ControlProp;
    fake::Backend backend;
    auto node = camera();
    node->controls["white_balance_automatic"].value = 1;
    backend.uvc.insert("cam1/video0", node);
    usb::uvc::Controller uvc(backend);
    const auto desc = uvc.open("cam1/video0");
    // Writing a temperature while automatic is on switches automatic off before the temperature is
    // written.
    QVERIFY(uvc.setValue(desc, ControlProp::WhiteBalance, 3000));
    QCOMPARE(node->setLog, (QStringList{"white_balance_automatic=0", "white_balance_temperature=3000"}));
    node->setLog.clear();
    node->controls["white_balance_automatic"].value = 1;
    // The default of WhiteBalance also switches automatic off, then writes the control's default
    // 4600 rather than keeping 3000.
    QVERIFY(uvc.setToDefault(desc, ControlProp::WhiteBalance));
    QCOMPARE(node->setLog, (QStringList{"white_balance_automatic=0", "white_balance_temperature=4600"}));
}

void TestHidUvc::rangesAndDefaults()
{
    using usb::uvc::ControlProp;
    fake::Backend backend;
    auto node = camera();
    backend.uvc.insert("cam1/video0", node);
    usb::uvc::Controller uvc(backend);
    const auto desc = uvc.open("cam1/video0");

    // Neither property has a value range: getRange warns, returns false and leaves r untouched,
    // which the sentinel values 7, 8 and 9 show.
    for (ControlProp p : {ControlProp::PowerLineFrequency, ControlProp::AutoWhiteBalance}) {
        usb::uvc::Range r{7, 8, 9};
        QTest::ignoreMessage(QtWarningMsg, "Value ranges are not supported for all properties");
        QVERIFY(!uvc.getRange(desc, p, r));
        QCOMPARE(r.min, 7);
        QCOMPARE(r.max, 8);
        QCOMPARE(r.step, 9);
    }
    usb::uvc::Range r;
    // The WhiteBalance range is read from white_balance_temperature: 2800 to 6500 in steps of 10.
    QVERIFY(uvc.getRange(desc, ControlProp::WhiteBalance, r));
    QCOMPARE(r.min, 2800);
    QCOMPARE(r.max, 6500);
    QCOMPARE(r.step, 10);

    int v = 0;
    QVERIFY(uvc.getValue(desc, ControlProp::PowerLineFrequency, v));
    QCOMPARE(v, 1);
    // Power line frequency has no range but can still be read and set.
    QVERIFY(uvc.setValue(desc, ControlProp::PowerLineFrequency, 2));
    // setToDefault writes the control's default, 128, over the current 140.
    QVERIFY(uvc.setToDefault(desc, ControlProp::Brightness));
    QVERIFY(uvc.getValue(desc, ControlProp::Brightness, v));
    QCOMPARE(v, 128);
    // A control the camera lacks.
    QVERIFY(!uvc.setValue(desc, ControlProp::Zoom, 3));
    QVERIFY(!uvc.getRange(desc, ControlProp::Zoom, r));
}

void TestHidUvc::invalidHandleAndUnknownControl()
{
    using usb::uvc::ControlProp;
    fake::Backend backend;
    backend.uvc.insert("cam1/video0", camera());
    usb::uvc::Controller uvc(backend);

    // Opening an unknown path still returns a descriptor carrying that path; it just is not open.
    usb::uvc::InterfaceDesc missing = uvc.open("gone/video0");
    QCOMPARE(missing.path, QStringLiteral("gone/video0"));
    QVERIFY(!missing.isOpen());
    int v = 0;
    QTest::ignoreMessage(QtWarningMsg, "Invalid handle");
    QVERIFY(!uvc.getValue(missing, ControlProp::Brightness, v));

    usb::uvc::InterfaceDesc desc = uvc.open("cam1/video0");
    // ControlProp(13) has no V4L2 name (see v4l2Names), so setting it fails.
    QVERIFY(!uvc.setValue(desc, ControlProp(13), 1));
    // close resets desc in place, which is why desc is not const here.
    uvc.close(desc);
    QVERIFY(!desc.isOpen());
    QTest::ignoreMessage(QtWarningMsg, "Invalid handle");
    QVERIFY(!uvc.setValue(desc, ControlProp::Brightness, 1));
}

QTEST_GUILESS_MAIN(TestHidUvc)
#include "test_hiduvc.moc"

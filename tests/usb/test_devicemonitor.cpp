// The device monitor over a fake backend: filters, merge rules, and the diff it emits.

#include "support/fakebackend.h"
#include "support/devicebuilders.h"
#include "usb/devicemonitor.h"
#include "usb/os/virtual/vbusrecords.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

namespace {

// hub and companion are derived from the port, so port "2.1" gives "usb2-port2.1" and
// "usb1-port2.1". These reappear as pairing_key_0 and pairing_key_1 on every interface record.
QJsonObject device(const QString &id, const QString &pid, const QString &port, const QString &serial,
                   const QJsonArray &interfaces, const QString &vid = QStringLiteral("3f5b"))
{
    return fake::device({.id = id, .pid = pid, .serial = serial, .portChain = port, .interfaces = interfaces,
                         .hub = "usb2-port" + port, .companion = "usb1-port" + port,
                         .product = "Zorvi Lumo K4 Camera", .vid = vid});
}

// Three interfaces per camera, which is why a fully accepted camera yields three added events.
QJsonArray cameraInterfaces()
{
    return {fake::hidNode({0xFF00, 0xFF01}), fake::uvcNode("Lumo K4"), fake::uacNode("Lumo K4 Mic")};
}

usb::PlatformDevice platform(const QJsonObject &desc)
{
    return usb::vbus::platformDeviceFromDescription(desc);
}

using Event = std::tuple<char, usb::InterfaceType, QJsonObject>;

// Records every interface signal in emission order.
struct Recorder {
    explicit Recorder(DeviceMonitor &m)
    {
        QObject::connect(&m, &DeviceMonitor::interfaceAdded,
                         [this](usb::InterfaceType t, const QJsonObject &r) { events.append({'+', t, r}); });
        QObject::connect(&m, &DeviceMonitor::interfaceRemoved,
                         [this](usb::InterfaceType t, const QJsonObject &r) { events.append({'-', t, r}); });
        QObject::connect(&m, &DeviceMonitor::devicesChanged, [this] { ++changed; });
    }
    QStringList paths() const
    {
        QStringList out;
        for (const auto &[sign, type, rec] : events)
            out << QString(QLatin1Char(sign)) + rec.value("path").toString();
        return out;
    }
    QList<Event> events;
    int changed = 0;
};

} // namespace

class TestDeviceMonitor : public QObject {
    Q_OBJECT
private slots:
    void filters_data();
    void filters();
    void mergedRecordsCarryTheOwnersIdentity();
    void speedRules_data();
    void speedRules();
    void identicalDevicesKeepTheirOwnHidChannels();
    void diffIsSortedAndRemovalCarriesTheAddedRecord();
    void countChangeDrivesDevicesChanged();
    void hotPlugBurstRunsOneEnumeration();
    void steadyStreamOfChangesStillEnumerates();
    void deviceBackBetweenEnumerationsIsReportedAsBoth();
};

void TestDeviceMonitor::filters_data()
{
    QTest::addColumn<QString>("vid");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QStringList>("supportedPids");
    QTest::addColumn<int>("expected");

    const QStringList catalogPids{"4068", "4070"};
    // expected is 3 when the camera is accepted, one event per interface, and 0 when it is
    // filtered out. Pid 4001 is refused even with an empty list or when listed, and vid 1234 is
    // not among the supported vids.
    QTest::newRow("supported pid") << "3f5b" << "4068" << catalogPids << 3;
    QTest::newRow("pid not in list") << "3f5b" << "4069" << catalogPids << 0;
    QTest::newRow("empty list allows all") << "3f5b" << "4069" << QStringList{} << 3;
    QTest::newRow("blocked even when allowed") << "3f5b" << "4001" << QStringList{} << 0;
    QTest::newRow("blocked even when listed") << "3f5b" << "4001" << QStringList{"4001"} << 0;
    QTest::newRow("other vendor") << "1234" << "4068" << QStringList{} << 0;
}

void TestDeviceMonitor::filters()
{
    QFETCH(QString, vid);
    QFETCH(QString, pid);
    QFETCH(QStringList, supportedPids);
    QFETCH(int, expected);

    fake::Backend backend;
    backend.devices = {platform(device("cam1", pid, "2.1", "S1", cameraInterfaces(), vid))};
    DeviceMonitor monitor(backend);
    monitor.setSupportedVids({"3f5b", "2e7e"});
    monitor.setSupportedPids(supportedPids);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    QCOMPARE(rec.events.size(), expected);
    // devicesChanged fires once when anything was added and not at all otherwise.
    QCOMPARE(rec.changed, expected ? 1 : 0);
}

void TestDeviceMonitor::mergedRecordsCarryTheOwnersIdentity()
{
    fake::Backend backend;
    const auto dev = platform(device("cam1", "4068", "2.1", "LK4A0012", cameraInterfaces()));
    backend.devices = {dev};
    DeviceMonitor monitor(backend);
    monitor.setSupportedVids({"3f5b"});
    Recorder rec(monitor);
    monitor.enumerateDevices();

    // Records come sorted by path, so audio0, hid0 and video0 give the types UAC, HID, UVC in that
    // order.
    QCOMPARE(rec.paths(), (QStringList{"+cam1/audio0", "+cam1/hid0", "+cam1/video0"}));
    const QString ownerId = dev.usb.value("device_id").toString();
    QVERIFY(ownerId.startsWith("3f5b:4068-"));
    const QList<usb::InterfaceType> types{usb::InterfaceType::UAC, usb::InterfaceType::HID, usb::InterfaceType::UVC};
    for (int i = 0; i < 3; ++i) {
        const auto &[sign, type, r] = rec.events.at(i);
        QCOMPARE(type, types.at(i));
        QCOMPARE(r.value("device_id").toString(), ownerId);
        QCOMPARE(r.value("serial_number").toString(), QStringLiteral("LK4A0012"));
        QCOMPARE(r.value("pairing_key_0").toString(), QStringLiteral("usb2-port2.1"));
        QCOMPARE(r.value("pairing_key_1").toString(), QStringLiteral("usb1-port2.1"));
        QCOMPARE(r.value("usb_speed").toInt(), usb::kSpeedSuper);
    }
    // The video path stays the node path the backend reports; HID records have no location.
    QCOMPARE(std::get<2>(rec.events.at(2)).value("path").toString(), QStringLiteral("cam1/video0"));
    QVERIFY(!std::get<2>(rec.events.at(1)).contains("location"));
    QCOMPARE(monitor.knownInterfaces().size(), 3);
    // 4001 is blocked without ever being set.
    QCOMPARE(monitor.blockedPids(), QStringList{"4001"});
}

void TestDeviceMonitor::speedRules_data()
{
    QTest::addColumn<int>("kind"); // InterfaceType
    QTest::addColumn<bool>("hasOwn");
    QTest::addColumn<int>("own");
    QTest::addColumn<int>("expected");

    const int unknown = usb::kSpeedUnknown;
    // The owning USB device runs at SuperSpeed (0).
    QTest::newRow("uvc keeps own") << int(usb::InterfaceType::UVC) << true << 1 << 1;
    QTest::newRow("uvc keeps even unknown") << int(usb::InterfaceType::UVC) << true << unknown << unknown;
    QTest::newRow("uvc without own") << int(usb::InterfaceType::UVC) << false << 0 << 0;
    QTest::newRow("uac keeps own") << int(usb::InterfaceType::UAC) << true << 1 << 1;
    QTest::newRow("uac unknown takes device's") << int(usb::InterfaceType::UAC) << true << unknown << 0;
    QTest::newRow("uac without own") << int(usb::InterfaceType::UAC) << false << 0 << 0;
    QTest::newRow("hid keeps own") << int(usb::InterfaceType::HID) << true << 1 << 1;
    QTest::newRow("hid unknown takes device's") << int(usb::InterfaceType::HID) << true << unknown << 0;
    QTest::newRow("hid without own") << int(usb::InterfaceType::HID) << false << 0 << 0;
}

void TestDeviceMonitor::speedRules()
{
    QFETCH(int, kind);
    QFETCH(bool, hasOwn);
    QFETCH(int, own);
    QFETCH(int, expected);

    // The device is built with no interfaces, so the one added below is the only record
    // enumerated.
    usb::PlatformDevice dev = platform(device("cam1", "4068", "1", "S", {}));
    QJsonObject itf{{"path", "cam1/x"}, {"vid", "3f5b"}, {"pid", "4068"}, {"device_id", "3f5b:4068"}};
    if (hasOwn)
        itf.insert("usb_speed", own);
    const auto type = usb::InterfaceType(kind);
    (type == usb::InterfaceType::HID ? dev.hid : type == usb::InterfaceType::UVC ? dev.uvc : dev.uac).append(itf);

    fake::Backend backend;
    backend.devices = {dev};
    DeviceMonitor monitor(backend);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    QCOMPARE(rec.events.size(), 1);
    QCOMPARE(std::get<1>(rec.events.first()), type);
    QCOMPARE(std::get<2>(rec.events.first()).value("usb_speed").toInt(), expected);
}

// Two devices of the same model on different ports get different device_ids. The path prefix tells
// which owner each record must carry.
void TestDeviceMonitor::identicalDevicesKeepTheirOwnHidChannels()
{
    fake::Backend backend;
    const auto a = platform(device("camA", "4068", "2.1", "AAAA", cameraInterfaces()));
    const auto b = platform(device("camB", "4068", "2.2", "BBBB", cameraInterfaces()));
    backend.devices = {a, b};
    DeviceMonitor monitor(backend);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    QCOMPARE(rec.events.size(), 6);
    QVERIFY(a.usb.value("device_id") != b.usb.value("device_id"));
    for (const auto &[sign, type, r] : rec.events) {
        const bool isA = r.value("path").toString().startsWith("camA/");
        const auto &owner = isA ? a.usb : b.usb;
        QCOMPARE(r.value("device_id"), owner.value("device_id"));
        QCOMPARE(r.value("serial_number"), owner.value("serial_number"));
    }
}

void TestDeviceMonitor::diffIsSortedAndRemovalCarriesTheAddedRecord()
{
    fake::Backend backend;
    // Backend order is not path order.
    backend.devices = {platform(device("camB", "4068", "2.2", "B", cameraInterfaces())),
                       platform(device("camA", "4070", "2.1", "A", cameraInterfaces()))};
    DeviceMonitor monitor(backend);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    QCOMPARE(rec.paths(), (QStringList{"+camA/audio0", "+camA/hid0", "+camA/video0", "+camB/audio0", "+camB/hid0",
                                      "+camB/video0"}));
    const QList<Event> added = rec.events;

    // Same paths with changed contents: nothing to report, and the known records stay as added.
    backend.devices[0].usb.insert("serial_number", "CHANGED");
    backend.devices[1].usb.insert("serial_number", "CHANGED");
    rec.events.clear();
    monitor.enumerateDevices();
    QVERIFY(rec.events.isEmpty());

    backend.devices.clear();
    monitor.enumerateDevices();
    QCOMPARE(rec.paths(), (QStringList{"-camA/audio0", "-camA/hid0", "-camA/video0", "-camB/audio0", "-camB/hid0",
                                      "-camB/video0"}));
    for (int i = 0; i < added.size(); ++i) {
        QCOMPARE(std::get<1>(rec.events.at(i)), std::get<1>(added.at(i)));
        QCOMPARE(std::get<2>(rec.events.at(i)), std::get<2>(added.at(i)));
    }
    // Once for the additions and once for the removals; the enumeration that changed nothing adds
    // nothing.
    QCOMPARE(rec.changed, 2);
}

void TestDeviceMonitor::countChangeDrivesDevicesChanged()
{
    fake::Backend backend;
    QJsonArray one{QJsonObject{{"node", "hid0"}, {"kind", "hid"}, {"usage_pages", QJsonArray{65280}}}};
    QJsonArray other{QJsonObject{{"node", "hid1"}, {"kind", "hid"}, {"usage_pages", QJsonArray{65280}}}};
    backend.devices = {platform(device("cam1", "4068", "1", "S", one))};
    DeviceMonitor monitor(backend);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    QCOMPARE(rec.changed, 1);

    // One interface goes while another comes: both reported, the count is unchanged.
    backend.devices = {platform(device("cam1", "4068", "1", "S", other))};
    rec.events.clear();
    monitor.enumerateDevices();
    // With different paths, the addition of hid1 is reported before the removal of hid0, yet
    // devicesChanged stays at 1 because the interface count did not change.
    QCOMPARE(rec.paths(), (QStringList{"+cam1/hid1", "-cam1/hid0"}));
    QCOMPARE(rec.changed, 1);

    // Repeated notifications for known devices report nothing.
    rec.events.clear();
    monitor.enumerateDevices();
    monitor.enumerateDevices();
    QVERIFY(rec.events.isEmpty());
    QCOMPARE(rec.changed, 1);
}

void TestDeviceMonitor::hotPlugBurstRunsOneEnumeration()
{
    fake::Backend backend;
    DeviceMonitor monitor(backend);
    QSignalSpy added(&monitor, &DeviceMonitor::interfaceAdded);
    monitor.startMonitoring();
    // Starting twice is tolerated; the check is only that the backend was asked to monitor.
    monitor.startMonitoring();
    QVERIFY(backend.monitoring);

    backend.devices = {platform(device("cam1", "4068", "1", "S", cameraInterfaces()))};
    // Five change signals in a row are coalesced, and the extra 100 ms wait would catch a late
    // second enumeration.
    for (int i = 0; i < 5; ++i)
        backend.fireChanged();
    QVERIFY(added.wait(2000));
    QTest::qWait(100);
    QCOMPARE(added.size(), 3);
    QCOMPARE(backend.enumerations, 1);
}

void TestDeviceMonitor::steadyStreamOfChangesStillEnumerates()
{
    // Changes every 10 ms for 600 ms: re-arming the timer on each would hold the device back
    // until the stream stops.
    fake::Backend backend;
    DeviceMonitor monitor(backend);
    QSignalSpy added(&monitor, &DeviceMonitor::interfaceAdded);
    monitor.startMonitoring();
    backend.devices = {platform(device("cam1", "4068", "1", "S", cameraInterfaces()))};
    QTimer stream;
    stream.setInterval(10);
    QObject::connect(&stream, &QTimer::timeout, &backend, &fake::Backend::fireChanged);
    stream.start();
    QElapsedTimer during;
    during.start();
    // Polls every 10 ms and stops at the first addition or after 600 ms, whichever comes first.
    while (during.elapsed() < 600 && added.isEmpty())
        QTest::qWait(10);
    const bool seenDuringStream = !added.isEmpty();
    stream.stop();
    QVERIFY2(seenDuringStream, "the device was listed only after the stream of changes ended");
    QCOMPARE(added.size(), 3);
}

void TestDeviceMonitor::deviceBackBetweenEnumerationsIsReportedAsBoth()
{
    // camA restarted between two listings (a new instance on the same paths); camB stayed.
    fake::Backend backend;
    backend.devices = {platform(device("camA", "4070", "2.1", "A", cameraInterfaces())),
                       platform(device("camB", "4068", "2.2", "B", cameraInterfaces()))};
    // A changed instance number on the same paths marks a restart. The numbers themselves only
    // need to differ.
    backend.devices[0].instance = 7;
    backend.devices[1].instance = 8;
    DeviceMonitor monitor(backend);
    Recorder rec(monitor);
    monitor.enumerateDevices();
    const QList<Event> first = rec.events;
    rec.events.clear();

    backend.devices[0].instance = 9;
    backend.devices[0].usb.insert("serial_number", "NEW");
    monitor.enumerateDevices();
    // All of it goes, with what it was announced with, before any of it comes back.
    QCOMPARE(rec.paths(), (QStringList{"-camA/audio0", "-camA/hid0", "-camA/video0", "+camA/audio0", "+camA/hid0",
                                      "+camA/video0"}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(std::get<2>(rec.events.at(i)), std::get<2>(first.at(i)));
    QCOMPARE(std::get<2>(rec.events.at(4)).value("serial_number").toString(), QString("NEW"));

    // The next removal carries the record of the return; an instance the backend cannot
    // tell (0) is never taken for a restart.
    backend.devices[0].instance = 0;
    rec.events.clear();
    monitor.enumerateDevices();
    QVERIFY(rec.events.isEmpty());
    backend.devices.removeFirst();
    monitor.enumerateDevices();
    QCOMPARE(rec.paths(), (QStringList{"-camA/audio0", "-camA/hid0", "-camA/video0"}));
    // Index 1 is hid0, whose removal carries the serial it was last announced with.
    QCOMPARE(std::get<2>(rec.events.at(1)).value("serial_number").toString(), QString("NEW"));
}

// The test needs only a core application and no GUI.
QTEST_GUILESS_MAIN(TestDeviceMonitor)
#include "test_devicemonitor.moc"

// The virtual backend against an in-test bus: records, hot-plug, HID and UVC requests, the
// report queue and a dropped connection.

#include "fakebus.h"
#include "support/devicebuilders.h"
#include "usb/devicemonitor.h"
#include "usb/hidcontroller.h"
#include "usb/os/virtual/vbusrecords.h"
#include "usb/os/virtual/virtualbackend.h"
#include "usb/uvccontroller.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

namespace {

// Each camera has a HID node with two usage pages, a UVC node and a UAC node, plus both hub keys.
// The vendor id is left to fake::device, and otherVendor replaces it.
QJsonObject camera(const QString &id, const QString &port, const QString &serial)
{
    return fake::device({.id = id, .pid = "4068", .serial = serial, .portChain = port,
                         .interfaces = {fake::hidNode({0xFF00, 0xFF01}), fake::uvcNode("Lumo K4"), fake::uacNode("Lumo K4")},
                         .hub = "usb2-port2", .companion = "usb1-port2", .product = "Zorvi Lumo K4 Camera"});
}

// The same camera layout on port "1" with vendor "046d" and an empty serial, which the "3f5b"
// filter leaves out.
QJsonObject otherVendor()
{
    QJsonObject d = camera("kbd", "1", "");
    d.insert("vid", "046d");
    return d;
}

// Reads one report on a worker thread; result = length or error, data in `out`.
std::future<int> readAsync(usb::HidHandle *h, QByteArray *out, int timeoutMs)
{
    // std::launch::async runs the read on a thread of its own, so it cannot block the test thread.
    // The lambda copies the pointers, so h and *out must outlive get(). A negative result leaves
    // out empty.
    return std::async(std::launch::async, [=] {
        out->resize(1024);
        const int n = h->read(reinterpret_cast<std::uint8_t *>(out->data()), 1024, timeoutMs);
        out->resize(std::max(n, 0));
        return n;
    });
}

int writeBytes(usb::HidHandle *h, const QByteArray &data)
{
    // Returns the handle's result unchanged; on a closed or dropped node that is -1.
    return h->write(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()));
}

} // namespace

class TestVirtualBackend : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void recordsMatchTheDescription();
    void plugAndUnplugReachTheMonitor();
    void hidRoundTrip();
    void blockedReadWakesOnInput();
    void queueKeepsTheNewest64Reports();
    void unplugClosesOpenNodes();
    void uvcControls();
    void droppedConnection();
    void noEmulator();

private:
    QString socketPath() const { return m_dir->filePath("bus.sock"); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestVirtualBackend::init()
{
    // A fresh directory per test gives each FakeBus its own socket, and cleanup() deletes it
    // afterwards.
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestVirtualBackend::cleanup()
{
    m_dir.reset();
}

void TestVirtualBackend::recordsMatchTheDescription()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "LK4A0012"), otherVendor()});
    auto backend = usb::makeVirtualBackend(socketPath());
    QCOMPARE(backend->name(), QStringLiteral("virtual"));

    // An empty vendor list returns every device, while {"3f5b"} keeps only the matching vendor.
    const QList<usb::PlatformDevice> all = backend->enumerate({});
    QCOMPARE(all.size(), 2);
    const QList<usb::PlatformDevice> ours = backend->enumerate({"3f5b"});
    QCOMPARE(ours.size(), 1);
    // The backend must produce exactly the records platformDeviceFromDescription builds from the
    // same description.
    const usb::PlatformDevice expected = usb::vbus::platformDeviceFromDescription(camera("cam1", "2.1", "LK4A0012"));
    QCOMPARE(ours.first().usb, expected.usb);
    QCOMPARE(ours.first().hid, expected.hid);
    QCOMPARE(ours.first().uvc, expected.uvc);
    QCOMPARE(ours.first().uac, expected.uac);

    const QList<usb::HidCollection> cols = backend->hidCollections();
    // The collection list is not filtered by vendor: cam1 and kbd each add two pages, giving 4,
    // with cam1's pages first in page order.
    QCOMPARE(cols.size(), 4);
    QCOMPARE(cols.at(0).path, QStringLiteral("cam1/hid0"));
    QCOMPARE(cols.at(0).usagePage, quint16(0xFF00));
    QCOMPARE(cols.at(1).usagePage, quint16(0xFF01));
}

void TestVirtualBackend::plugAndUnplugReachTheMonitor()
{
    FakeBus bus(socketPath(), {});
    auto backend = usb::makeVirtualBackend(socketPath());
    DeviceMonitor monitor(*backend);
    monitor.setSupportedVids({"3f5b"});
    QSignalSpy added(&monitor, &DeviceMonitor::interfaceAdded);
    QSignalSpy removed(&monitor, &DeviceMonitor::interfaceRemoved);
    monitor.enumerateDevices();
    QCOMPARE(added.size(), 0);
    monitor.startMonitoring();

    bus.attach(camera("cam1", "2.1", "A"));
    bus.attach(otherVendor());
    // Three signals come from cam1's HID, UVC and UAC interfaces, since setSupportedVids drops the
    // other vendor. QTRY_COMPARE keeps processing events until the count matches.
    QTRY_COMPARE(added.size(), 3);
    // The extra 150 ms shows that no late or duplicate signal follows.
    QTest::qWait(150);
    QCOMPARE(added.size(), 3);

    bus.detach("cam1");
    QTRY_COMPARE(removed.size(), 3);
    // Each removal repeats the matching addition, in the same order, with equal first argument and
    // equal record.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(removed.at(i).at(0), added.at(i).at(0));
        QCOMPARE(removed.at(i).at(1).toJsonObject(), added.at(i).at(1).toJsonObject());
    }
}

void TestVirtualBackend::hidRoundTrip()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    auto backend = usb::makeVirtualBackend(socketPath());
    // hidOpen returns null for a node that is not HID and for a device the bus does not know.
    QVERIFY(!backend->hidOpen("cam1/video0")); // not a HID node
    QVERIFY(!backend->hidOpen("cam9/hid0"));

    auto h = backend->hidOpen("cam1/hid0");
    QVERIFY(h);
    // The identity is the device id, "|" and its serial.
    QCOMPARE(h->identity(), QStringLiteral("cam1|A"));
    auto second = backend->hidOpen("cam1/hid0"); // a second handle on the same node
    QVERIFY(second);

    const QByteArray report("\x09\x10\x20\x30", 4);
    QCOMPARE(writeBytes(h.get(), report), 4);
    // Every open handle receives every input report.
    for (auto *handle : {h.get(), second.get()}) {
        QByteArray got;
        QCOMPARE(readAsync(handle, &got, 2000).get(), 4);
        QCOMPARE(got, report);
    }
    QByteArray none;
    // An expired timeout returns 0, not an error.
    QCOMPARE(readAsync(h.get(), &none, 20).get(), 0); // timeout

    second.reset();
    h.reset();
    // Two handles on one node still produce a single hid_open and a single hid_close, sent once
    // both are released. QTRY_COMPARE waits for the close to arrive.
    QTRY_COMPARE(bus.ops(), (QStringList{"hid_open cam1/hid0", "hid_write cam1/hid0", "hid_close cam1/hid0"}));

    // Through the HID controller.
    usb::hid::Controller hid(*backend);
    hid.enumerate();
    QCOMPARE(hid.getUsagePages("cam1/hid0"), (QList<quint16>{0xFF00, 0xFF01}));
    usb::hid::HIDDevice dev({"cam1/hid0", 0xFF00}, *backend);
    QCOMPARE(hid.write(dev, report), 4);
    // Through the controller, the write is echoed and read back unchanged.
    QCOMPARE(hid.read(dev, 2000), report);
}

void TestVirtualBackend::blockedReadWakesOnInput()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    auto backend = usb::makeVirtualBackend(socketPath());
    auto h = backend->hidOpen("cam1/hid0");
    QVERIFY(h);
    QElapsedTimer t;
    t.start();
    QByteArray got;
    auto pending = readAsync(h.get(), &got, 5000);
    QTest::qWait(50);
    bus.input("cam1/hid0", QByteArray("\x01\x02", 2));
    QCOMPARE(pending.get(), 2);
    // The read was given 5 s, so finishing under 4 s shows the input woke it rather than the
    // timeout.
    QVERIFY(t.elapsed() < 4000);
    QCOMPARE(got, QByteArray("\x01\x02", 2));
}

void TestVirtualBackend::queueKeepsTheNewest64Reports()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    bus.echoWrites = false;
    auto backend = usb::makeVirtualBackend(socketPath());
    auto h = backend->hidOpen("cam1/hid0");
    QVERIFY(h);
    // Bytes 0 to 69 arrive, and only the newest 64 are kept, so 0 to 5 are dropped and the reads
    // start at 6.
    for (int i = 0; i < 70; ++i)
        bus.input("cam1/hid0", QByteArray(1, char(i)));
    // The reply to a request follows the reports on the same stream: all are queued by now.
    QCOMPARE(writeBytes(h.get(), QByteArray("\x00", 1)), 1);
    for (int i = 6; i < 70; ++i) {
        std::uint8_t b = 0xFF;
        // A timeout of 0 takes a queued report without waiting.
        QCOMPARE(h->read(&b, 1, 0), 1);
        QCOMPARE(int(b), i);
    }
    std::uint8_t b = 0;
    // Once the queue is empty, a zero-timeout read returns 0, not -1.
    QCOMPARE(h->read(&b, 1, 0), 0);
}

void TestVirtualBackend::unplugClosesOpenNodes()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    auto backend = usb::makeVirtualBackend(socketPath());
    auto h = backend->hidOpen("cam1/hid0");
    QVERIFY(h);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    auto pending = readAsync(h.get(), &got, 5000);
    QTest::qWait(50);
    bus.detach("cam1");
    // Detaching the device wakes the blocked read with -1 well before its 5 s timeout.
    QCOMPARE(pending.get(), -1);
    QVERIFY(t.elapsed() < 4000);
    QCOMPARE(writeBytes(h.get(), "\x01"), -1);
    QVERIFY(backend->enumerate({}).isEmpty());
    h.reset(); // no close request for a node the bus already closed

    // A report that came in just before the unplug (a last acknowledgement) is still read.
    bus.attach(camera("cam1", "2.1", "A"));
    QTRY_VERIFY(!backend->enumerate({}).isEmpty());
    auto last = backend->hidOpen("cam1/hid0");
    QVERIFY(last);
    bus.input("cam1/hid0", QByteArray("\x07", 1));
    bus.detach("cam1");
    QTRY_VERIFY(backend->enumerate({}).isEmpty());
    std::uint8_t lastByte = 0;
    // A report queued before the detach is still read after it; once the queue is drained, reads
    // return -1.
    QCOMPARE(last->read(&lastByte, 1, 0), 1);
    QCOMPARE(int(lastByte), 7);
    QCOMPARE(last->read(&lastByte, 1, 0), -1);
    last.reset();

    // Back with the same id: opened again, with a fresh queue.
    bus.attach(camera("cam1", "2.1", "A"));
    QTRY_VERIFY(!backend->enumerate({}).isEmpty());
    auto again = backend->hidOpen("cam1/hid0");
    QVERIFY(again);
    QCOMPARE(writeBytes(again.get(), "\x05"), 1);
    // No hid_close is sent for h or last, because both nodes were closed by the bus before their
    // handles were released.
    QCOMPARE(bus.ops().count("hid_close cam1/hid0"), 0);
}

void TestVirtualBackend::uvcControls()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    // Each control is stored on the bus with value, min, max, step and default keys.
    bus.setUvc("cam1/video0", "brightness", {{"value", 140}, {"min", 0}, {"max", 255}, {"step", 1}, {"default", 128}});
    bus.setUvc("cam1/video0", "white_balance_automatic", {{"value", 1}, {"min", 0}, {"max", 1}, {"step", 1}, {"default", 1}});
    bus.setUvc("cam1/video0", "white_balance_temperature", {{"value", 4600}, {"min", 2800}, {"max", 6500}, {"step", 10}, {"default", 4600}});
    auto backend = usb::makeVirtualBackend(socketPath());
    // uvcOpen returns null for a HID node.
    QVERIFY(!backend->uvcOpen("cam1/hid0"));

    usb::uvc::Controller uvc(*backend);
    const auto desc = uvc.open("cam1/video0");
    QVERIFY(desc.isOpen());
    usb::uvc::Range r;
    QVERIFY(uvc.getRange(desc, usb::uvc::ControlProp::Brightness, r));
    QCOMPARE(r.max, 255);
    int v = 0;
    QVERIFY(uvc.getValue(desc, usb::uvc::ControlProp::AutoWhiteBalance, v));
    QCOMPARE(v, 1);
    // Over the bus the white-balance rule holds too: 5000 turns automatic off and sets the
    // temperature to 5000.
    QVERIFY(uvc.setValue(desc, usb::uvc::ControlProp::AutoWhiteBalance, 5000));
    QVERIFY(uvc.getValue(desc, usb::uvc::ControlProp::WhiteBalance, v));
    QCOMPARE(v, 5000);
    QVERIFY(uvc.getValue(desc, usb::uvc::ControlProp::AutoWhiteBalance, v));
    QCOMPARE(v, 0);
    // The bus answers without any key: not supported.
    QVERIFY(!uvc.getValue(desc, usb::uvc::ControlProp::Gamma, v));
}

void TestVirtualBackend::droppedConnection()
{
    FakeBus bus(socketPath(), {camera("cam1", "2.1", "A")});
    auto backend = usb::makeVirtualBackend(socketPath());
    auto h = backend->hidOpen("cam1/hid0");
    QVERIFY(h);
    auto uvcHandle = backend->uvcOpen("cam1/video0");
    QVERIFY(uvcHandle);
    // changed() comes from the socket thread: count it on this thread.
    int changed = 0;
    // A queued connection runs the lambda on this thread's event loop, which QTRY_COMPARE keeps
    // turning, so changed is only touched here.
    connect(backend.get(), &usb::Backend::changed, this, [&changed] { ++changed; }, Qt::QueuedConnection);
    backend->startMonitoring();

    QByteArray got;
    QElapsedTimer t;
    t.start();
    auto pending = readAsync(h.get(), &got, 5000);
    QTest::qWait(50);
    bus.drop();
    // Dropping the connection wakes the blocked read with -1, and changed() is emitted once.
    QCOMPARE(pending.get(), -1);
    QVERIFY(t.elapsed() < 4000);
    QTRY_COMPARE(changed, 1);

    QVERIFY(backend->enumerate({}).isEmpty());
    QVERIFY(backend->hidCollections().isEmpty());
    QCOMPARE(writeBytes(h.get(), "\x01"), -1);
    std::uint8_t b = 0;
    // Even with a 1000 ms timeout the read returns -1 rather than 0, because the connection is
    // gone.
    QCOMPARE(h->read(&b, 1, 1000), -1);
    QVERIFY(!backend->hidOpen("cam1/hid0"));
    usb::UvcControl c;
    QVERIFY(!uvcHandle->query("brightness", c));
    QVERIFY(!uvcHandle->set("brightness", 1));
    // All calls after the drop must finish within 4 s of the start, so none of them waits long on
    // the dead connection.
    QVERIFY(t.elapsed() < 4000);
}

void TestVirtualBackend::noEmulator()
{
    QElapsedTimer t;
    t.start();
    // No one listens on this socket: the backend is still created, reports nothing, refuses opens,
    // and must return within 2 s.
    auto backend = usb::makeVirtualBackend(m_dir->filePath("nobody-listens.sock"));
    QVERIFY(backend->enumerate({}).isEmpty());
    QVERIFY(!backend->hidOpen("cam1/hid0"));
    QVERIFY(t.elapsed() < 2000);
}

QTEST_GUILESS_MAIN(TestVirtualBackend)
#include "test_virtualbackend.moc"

// zvx --dump-interfaces over the virtual bus: the records one monitor enumeration reports.

#include "fakebus.h"
#include "support/devicebuilders.h"

#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Builds a device description with one HID node on usage page 0xFF00 and one UVC node, both on hub
// key "usb2-port2" at 480 Mbps. The serial is "S-" plus the id, so "cam1" gets "S-cam1".
QJsonObject device(const QString &id, const QString &vid, const QString &pid, const QString &port)
{
    return fake::device({.id = id, .pid = pid, .serial = "S-" + id, .portChain = port,
                         .interfaces = {fake::hidNode({0xFF00}), fake::uvcNode("Lumo K4")}, .hub = "usb2-port2",
                         .vid = vid, .speed = 480});
}
} // namespace

class TestDumpInterfaces : public QObject {
    Q_OBJECT
private slots:
    void dumpsTheMonitorsRecords();
};

void TestDumpInterfaces::dumpsTheMonitorsRecords()
{
    // The socket, HOME, the runtime directory and the config directory all lie inside this
    // directory, so everything the child process writes there is removed with it.
    QTemporaryDir dir;
    const QString socket = dir.filePath("bus.sock");
    // A supported camera, a blocked PID and a foreign vendor: only the camera is reported.
    FakeBus bus(socket, {device("cam1", "3f5b", "4068", "2.1"), device("boot", "3f5b", "4001", "2.2"),
                         device("kbd", "046d", "4068", "2.3")});

    QProcess zvx;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", dir.path());
    env.insert("XDG_RUNTIME_DIR", dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    // Removing ZVX_VBUS leaves the --vbus argument as the only bus socket handed to the child.
    env.remove("ZVX_VBUS");
    zvx.setProcessEnvironment(env);
    // ZVX_BINARY_DIR must be set in the test's environment, because the binary is looked up as
    // that directory plus "/bin/zvx".
    zvx.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx", {"--dump-interfaces", "--vbus", socket});
    // Waits up to 30 s; a child that never starts or hangs fails here instead of blocking the run.
    QVERIFY(zvx.waitForFinished(30000));
    QCOMPARE(zvx.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zvx.exitCode(), 0);

    const QJsonDocument doc = QJsonDocument::fromJson(zvx.readAllStandardOutput());
    QVERIFY(doc.isArray());
    const QJsonArray items = doc.array();
    // Two items, both from cam1: its HID record first, then its UVC record.
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0)["type"].toString(), QStringLiteral("HID"));
    QCOMPARE(items.at(1)["type"].toString(), QStringLiteral("UVC"));
    const QJsonObject hid = items.at(0)["record"].toObject();
    QCOMPARE(hid["path"].toString(), QStringLiteral("cam1/hid0"));
    // device_id joins "vid:pid", "-" and the location id; "40634478_2.1" is the same location
    // test_usbrecords expects for controller "pci-0000:00:14.0" with ports "2.1".
    QCOMPARE(hid["device_id"].toString(), QStringLiteral("3f5b:4068-40634478_2.1"));
    QCOMPARE(hid["serial_number"].toString(), QStringLiteral("S-cam1"));
    // 480 Mbps falls in speed class 1, the same class the speed table in test_usbrecords gives for
    // 480.
    QCOMPARE(hid["usb_speed"].toInt(), 1);
    QCOMPARE(items.at(1)["record"]["path"].toString(), QStringLiteral("cam1/video0"));
}

QTEST_GUILESS_MAIN(TestDumpInterfaces)
#include "test_dumpinterfaces.moc"

// Pure rules of interface records: location id, speed, hardware id, DEVICE descriptions.

#include "usb/interfacerecord.h"
#include "usb/os/virtual/vbusrecords.h"
#include "zorvimd/common.h"

#include <QJsonArray>
#include <QTest>

class TestUsbRecords : public QObject {
    Q_OBJECT
private slots:
    void locationId_data();
    void locationId();
    void dfuPortPath_data();
    void dfuPortPath();
    void speed_data();
    void speed();
    void hardwareId();
    void recordsFromDescription();
    void optionalKeysOfDescription();
};

void TestUsbRecords::locationId_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("expected");
    // The location id is eight hex digits derived from the controller string, then "_" and the
    // port chain as given. Only the controller changes the prefix: "pci-0000:00:14.0" gives
    // "40634478" and "pci-0000:00:14.1" gives "e7876022".
    QTest::newRow("bus controller") << "pci-0000:00:14.0" << "2.1" << "40634478_2.1";
    // A sysfs-style controller path gets its own prefix, so the controller text is not rewritten
    // into the "pci-" form before use.
    QTest::newRow("sysfs root hub path") << "pci0000:00/0000:00:14.0/usb2" << "2" << "92bc19c0_2";
    QTest::newRow("other controller, same ports") << "pci-0000:00:14.1" << "2.1" << "e7876022_2.1";
    // An empty controller or an empty port chain gives an empty id.
    QTest::newRow("no controller") << "" << "2.1" << "";
    QTest::newRow("no port chain") << "pci-0000:00:14.0" << "" << "";
}

void TestUsbRecords::locationId()
{
    QFETCH(QString, host);
    QFETCH(QString, ports);
    QFETCH(QString, expected);
    QCOMPARE(usb::makeLocationId(host, ports), expected);
}

void TestUsbRecords::dfuPortPath_data()
{
    QTest::addColumn<QString>("busnum");
    QTest::addColumn<QString>("devpath");
    QTest::addColumn<QString>("expected");
    // The result is the bus number, "-" and the devpath, with trailing line feeds removed.
    QTest::newRow("behind a hub") << "1" << "1.2" << "1-1.2";
    QTest::newRow("root port") << "3" << "4" << "3-4";
    QTest::newRow("sysfs line feeds") << "2\n" << "1.4.3\n" << "2-1.4.3";
    // Devpath "0" is a root hub, so it gets no port path.
    QTest::newRow("root hub") << "1" << "0" << "";
    QTest::newRow("no bus number") << "" << "1.2" << "";
    // Bus number 0 is rejected like a missing one.
    QTest::newRow("bus zero") << "0" << "1.2" << "";
    QTest::newRow("no devpath") << "1" << "" << "";
    // Every dot-separated part of the devpath must be a number: an empty part or "x" rejects the
    // whole path.
    QTest::newRow("empty port") << "1" << "1..2" << "";
    QTest::newRow("not a port") << "1" << "1.x" << "";
    // A port of 256 rejects the whole path.
    QTest::newRow("port out of range") << "1" << "1.256" << "";
}

void TestUsbRecords::dfuPortPath()
{
    QFETCH(QString, busnum);
    QFETCH(QString, devpath);
    QFETCH(QString, expected);
    QCOMPARE(usb::makeDfuPortPath(busnum, devpath), expected);
}

void TestUsbRecords::speed_data()
{
    QTest::addColumn<QJsonValue>("mbps");
    QTest::addColumn<int>("expected");
    // Numbers and numeric text are treated alike. 5000, 10000 and "20000" map to class 0, while
    // 480, 12, 1.5 and "1.5" map to class 1.
    QTest::newRow("5000") << QJsonValue(5000) << 0;
    QTest::newRow("10000") << QJsonValue(10000) << 0;
    QTest::newRow("20000 text") << QJsonValue("20000") << 0;
    QTest::newRow("480") << QJsonValue(480) << 1;
    QTest::newRow("12") << QJsonValue(12) << 1;
    QTest::newRow("1.5") << QJsonValue(1.5) << 1;
    QTest::newRow("1.5 text") << QJsonValue("1.5") << 1;
    // Any other rate, a missing value or non-numeric text gives kSpeedUnknown.
    QTest::newRow("other") << QJsonValue(100) << usb::kSpeedUnknown;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << usb::kSpeedUnknown;
    QTest::newRow("garbage") << QJsonValue("fast") << usb::kSpeedUnknown;
}

void TestUsbRecords::speed()
{
    QFETCH(QJsonValue, mbps);
    QFETCH(int, expected);
    QCOMPARE(usb::usbSpeedFromMbps(mbps), expected);
}

void TestUsbRecords::hardwareId()
{
    // Vid and pid are uppercased. Without a revision REV_0100 is used, and a given revision is
    // uppercased too, so "02a1" becomes "02A1".
    QCOMPARE(usb::makeHardwareId("3f5b", "407c"), QStringLiteral("USB\\VID_3F5B&PID_407C&REV_0100"));
    QCOMPARE(usb::makeHardwareId("3f5b", "4068", "02a1"), QStringLiteral("USB\\VID_3F5B&PID_4068&REV_02A1"));
}

void TestUsbRecords::recordsFromDescription()
{
    const QJsonObject desc{
        {"id", "cam1"},
        {"vid", "3f5b"},
        {"pid", "4068"},
        {"product", "Zorvi Lumo K4 Camera"},
        {"serial", "LK4A0012"},
        {"controller", "pci-0000:00:14.0"},
        {"port_chain", "2.1"},
        {"hub", "usb2-port2"},
        {"companion_hub", "usb1-port2"},
        {"speed", 5000},
        {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"}, {"usage_pages", QJsonArray{65280, 65281}}},
                                  QJsonObject{{"node", "video0"}, {"kind", "uvc"}, {"name", "Lumo K4"}},
                                  QJsonObject{{"node", "audio0"}, {"kind", "uac"}, {"name", "Sonra T3"}},
                                  QJsonObject{{"node", "dfu0"}, {"kind", "dfu"}, {"alt", "mender"}}}}};
    // The description becomes a USB record plus HID, UVC and UAC record lists. The dfu interface
    // gets no list of its own but is still named in children.
    const usb::PlatformDevice dev = usb::vbus::platformDeviceFromDescription(desc);
    const QString hw = "USB\\VID_3F5B&PID_4068&REV_0100";

    // path is "vbus:", the controller, "/" and the port chain. name comes from product, speed 5000
    // gives class 0, dfu_port_path is the port chain as given, the pairing keys come from hub and
    // companion_hub, and children are id/node in interface order.
    const QJsonObject usbExpected{{"path", "vbus:pci-0000:00:14.0/2.1"},
                                  {"vid", "3f5b"},
                                  {"pid", "4068"},
                                  {"hardware_id", hw},
                                  {"location", "40634478_2.1"},
                                  {"device_id", "3f5b:4068-40634478_2.1"},
                                  {"name", "Zorvi Lumo K4 Camera"},
                                  {"usb_speed", 0},
                                  {"serial_number", "LK4A0012"},
                                  {"dfu_port_path", "2.1"},
                                  {"pairing_key_0", "usb2-port2"},
                                  {"pairing_key_1", "usb1-port2"},
                                  {"children", QJsonArray{"cam1/hid0", "cam1/video0", "cam1/audio0", "cam1/dfu0"}}};
    // QJsonObject equality requires exactly these keys, so any extra key in the record fails.
    QCOMPARE(dev.usb, usbExpected);

    QCOMPARE(dev.hid.size(), 1);
    // The HID record carries only the bare "vid:pid" as device_id, with no location, name or
    // speed, and its usage pages are not copied.
    QCOMPARE(dev.hid.first(), (QJsonObject{{"path", "cam1/hid0"},
                                           {"vid", "3f5b"},
                                           {"pid", "4068"},
                                           {"hardware_id", hw},
                                           {"device_id", "3f5b:4068"}}));
    QCOMPARE(dev.uvc.size(), 1);
    // The UVC record repeats the device's location, device_id and speed, and takes its name from
    // the interface.
    QCOMPARE(dev.uvc.first(), (QJsonObject{{"path", "cam1/video0"},
                                           {"vid", "3f5b"},
                                           {"pid", "4068"},
                                           {"hardware_id", hw},
                                           {"location", "40634478_2.1"},
                                           {"device_id", "3f5b:4068-40634478_2.1"},
                                           {"name", "Lumo K4"},
                                           {"usb_speed", 0}}));
    QCOMPARE(dev.uac.size(), 1);
    QCOMPARE(dev.uac.first().value("path").toString(), QStringLiteral("cam1/audio0"));
    QCOMPARE(dev.uac.first().value("name").toString(), QStringLiteral("Sonra T3"));
}

void TestUsbRecords::optionalKeysOfDescription()
{
    // No serial, no hub keys, no speed, uppercase ids: absent serial, empty pairing keys,
    // unknown speed, lowercase vid/pid.
    const QJsonObject desc{{"id", "bar1"},
                           {"vid", "3F5B"},
                           {"pid", "407A"},
                           {"controller", "pci-0000:00:14.0"},
                           {"port_chain", "3"},
                           {"interfaces", QJsonArray{QJsonObject{{"node", "video0"}, {"kind", "uvc"}}}}};
    const usb::PlatformDevice dev = usb::vbus::platformDeviceFromDescription(desc);
    QVERIFY(!dev.usb.contains("serial_number"));
    QVERIFY(!dev.usb.contains("name"));
    // Missing hub keys still produce both pairing keys, each holding an empty string.
    QCOMPARE(dev.usb.value("pairing_key_0").toString(), QString());
    QCOMPARE(dev.usb.value("pairing_key_1").toString(), QString());
    QVERIFY(dev.usb.contains("pairing_key_1"));
    QCOMPARE(dev.usb.value("usb_speed").toInt(), usb::kSpeedUnknown);
    // Uppercase ids are lowered. Port chain "3" keeps the "40634478" prefix because the controller
    // is the same as in the full description.
    QCOMPARE(dev.usb.value("device_id").toString(), QStringLiteral("3f5b:407a-40634478_3"));
    // Without a name on the interface, the UVC record has no name key at all.
    QVERIFY(!dev.uvc.first().contains("name"));
    QCOMPARE(dev.uvc.first().value("usb_speed").toInt(), usb::kSpeedUnknown);
}

QTEST_GUILESS_MAIN(TestUsbRecords)
#include "test_usbrecords.moc"

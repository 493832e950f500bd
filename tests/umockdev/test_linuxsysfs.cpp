// Record fields derived from sysfs values.

#include "usb/interfacerecord.h"
#include "usb/os/linux/sysfsinfo.h"

#include "zorvimd/common.h"

#include <QTest>

#include <linux/videodev2.h>

using namespace usb::lnx;

// Each *_data slot fills a table, and QTest then runs the slot of the same name once per row,
// fetching that row's columns with QFETCH.
class TestLinuxSysfs : public QObject {
    Q_OBJECT

private slots:
    // The attribute is the sysfs speed in megabits per second, as text. The rows expect 1 for
    // rates up to 480, 0 for 5000 and above, and kSpeedUnknown for anything else.
    void speed_data()
    {
        QTest::addColumn<QString>("attr");
        QTest::addColumn<int>("speed");
        QTest::newRow("low") << "1.5" << 1;
        QTest::newRow("full") << "12" << 1;
        // The trailing newline is kept, as a raw sysfs read returns it, so the parser must
        // tolerate it.
        QTest::newRow("high") << "480\n" << 1;
        QTest::newRow("super") << "5000" << 0;
        QTest::newRow("super+") << "10000" << 0;
        QTest::newRow("super+ 2x2") << "20000" << 0;
        // A well-formed number that is not one of the listed rates still gives kSpeedUnknown
        // rather than the nearest band.
        QTest::newRow("wireless") << "53.3" << usb::kSpeedUnknown;
        QTest::newRow("missing") << "" << usb::kSpeedUnknown;
        QTest::newRow("garbage") << "fast" << usb::kSpeedUnknown;
    }
    void speed()
    {
        QFETCH(QString, attr);
        QFETCH(int, speed);
        // The attribute is passed as a JSON string value, not a number.
        QCOMPARE(usb::usbSpeedFromMbps(QJsonValue(attr)), speed);
    }

    void locationId()
    {
        // Golden value: md5("pci0000:00/0000:00:14.0/usb2") starts with 92bc19c0.
        QCOMPARE(usb::makeLocationId(QStringLiteral("pci0000:00/0000:00:14.0/usb2"), QStringLiteral("2.1")),
                 QStringLiteral("92bc19c0_2.1"));
        // Another controller, same port chain: another location.
        QVERIFY(usb::makeLocationId(QStringLiteral("pci0000:00/0000:00:14.0/usb1"), QStringLiteral("2.1"))
                != QStringLiteral("92bc19c0_2.1"));
        // If either the controller path or the port chain is empty, the result is an empty id
        // rather than a partial one.
        QCOMPARE(usb::makeLocationId(QString(), QStringLiteral("1")), QString());
        QCOMPARE(usb::makeLocationId(QStringLiteral("pci0000:00/0000:00:14.0/usb2"), QString()), QString());
    }

    void hardwareId()
    {
        // The lower-case inputs come out upper-cased, and the newline on the revision is dropped
        // before the parts are joined.
        QCOMPARE(usb::makeHardwareId(QStringLiteral("3f5b"), QStringLiteral("407b"), QStringLiteral("01a0\n")),
                 QStringLiteral("USB\\VID_3F5B&PID_407B&REV_01A0"));
    }

    // The hub name is the port name with its trailing "-portN" removed, so "2-1.3-port12" gives
    // "2-1.3". A name with no "-port" suffix gives an empty string.
    void hubFromPort_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("hub");
        QTest::newRow("root hub") << "usb3-port1" << "usb3";
        QTest::newRow("external hub") << "2-1-port4" << "2-1";
        QTest::newRow("nested hub") << "2-1.3-port12" << "2-1.3";
        // This is an interface name, which has no "-port" part.
        QTest::newRow("not a port") << "2-1:1.0" << "";
        QTest::newRow("empty") << "" << "";
    }
    void hubFromPort()
    {
        QFETCH(QString, port);
        QFETCH(QString, hub);
        QCOMPARE(hubNameFromPortName(port), hub);
    }

    void controlIds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("id");
        // Each known sysfs control name maps to its V4L2 control id.
        QTest::newRow("brightness") << "brightness" << uint(V4L2_CID_BRIGHTNESS);
        QTest::newRow("contrast") << "contrast" << uint(V4L2_CID_CONTRAST);
        QTest::newRow("hue") << "hue" << uint(V4L2_CID_HUE);
        QTest::newRow("saturation") << "saturation" << uint(V4L2_CID_SATURATION);
        QTest::newRow("sharpness") << "sharpness" << uint(V4L2_CID_SHARPNESS);
        QTest::newRow("gamma") << "gamma" << uint(V4L2_CID_GAMMA);
        QTest::newRow("wb temperature") << "white_balance_temperature" << uint(V4L2_CID_WHITE_BALANCE_TEMPERATURE);
        QTest::newRow("wb automatic") << "white_balance_automatic" << uint(V4L2_CID_AUTO_WHITE_BALANCE);
        QTest::newRow("backlight") << "backlight_compensation" << uint(V4L2_CID_BACKLIGHT_COMPENSATION);
        QTest::newRow("power line") << "power_line_frequency" << uint(V4L2_CID_POWER_LINE_FREQUENCY);
        QTest::newRow("zoom") << "zoom_absolute" << uint(V4L2_CID_ZOOM_ABSOLUTE);
        QTest::newRow("pan") << "pan_absolute" << uint(V4L2_CID_PAN_ABSOLUTE);
        QTest::newRow("tilt") << "tilt_absolute" << uint(V4L2_CID_TILT_ABSOLUTE);
        // Any name outside the table, including a differently cased one, gives 0 rather than an
        // error.
        QTest::newRow("unknown") << "focus_absolute" << 0u;
        QTest::newRow("case matters") << "Brightness" << 0u;
    }
    void controlIds()
    {
        QFETCH(QString, name);
        QFETCH(uint, id);
        QCOMPARE(v4l2ControlId(name), id);
    }
};

QTEST_GUILESS_MAIN(TestLinuxSysfs)
#include "test_linuxsysfs.moc"

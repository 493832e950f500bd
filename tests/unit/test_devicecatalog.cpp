/*
 * Tests the device catalog and the helpers around it. These are DeviceId parsing of
 * "vid:pid-location" text, the built-in deviceinfo.json resource, the messages the JSON parser
 * logs or returns, display names and device types derived from a catalog, enum registration names,
 * the time-scaling helper and natural sort order. Most tests build a small DeviceCatalog by hand
 * so that each expectation hangs on a single entry. QTest::ignoreMessage declares each log line a
 * test expects, and it must be set up before the call that emits the line.
 */
#include "zorvimd/common.h"
#include "usb/os/linux/linuxbackend.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/devicecatalog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QTest>

#include <algorithm>

class TestDeviceCatalog : public QObject {
    Q_OBJECT
private slots:
    void timeFactorOnlyOnTheVirtualBus();
    void deviceIdParsing_data();
    void deviceIdParsing();
    void builtInCatalogContent();
    void catalogMessages_data();
    void catalogMessages();
    void displayName_data();
    void displayName();
    void deviceType_data();
    void deviceType();
    void enumNames();
    void naturalOrder();
};

// The text splits at the first colon into vid and rest. The rest splits at dashes, and only the
// first piece is the location. So "3f5b:4068-loc-more" and "3f5b:4068-loc:zz" both give location
// "loc". Only text with no colon at all counts as malformed.
void TestDeviceCatalog::deviceIdParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("vid");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("malformed");
    QTest::newRow("composite") << "3f5b:4068-1a2b3c4d_2.1" << "3f5b" << "4068" << "1a2b3c4d_2.1" << false;
    QTest::newRow("hid, no location") << "3f5b:4068" << "3f5b" << "4068" << "" << false;
    QTest::newRow("no colon") << "3f5b4068" << "" << "" << "" << true;
    QTest::newRow("empty") << "" << "" << "" << "" << true;
    QTest::newRow("leading colon") << ":4068-abc" << "" << "4068" << "abc" << false;
    QTest::newRow("extra dash dropped") << "3f5b:4068-loc-more" << "3f5b" << "4068" << "loc" << false;
    QTest::newRow("second colon ignored") << "3f5b:4068-loc:zz" << "3f5b" << "4068" << "loc" << false;
}

void TestDeviceCatalog::deviceIdParsing()
{
    QFETCH(QString, text);
    QFETCH(QString, vid);
    QFETCH(QString, pid);
    QFETCH(QString, location);
    QFETCH(bool, malformed);
    // An expected message that is never emitted fails the test, so this is registered only for the
    // malformed rows.
    if (malformed)
        QTest::ignoreMessage(QtWarningMsg, "Malformed device Id");
    const DeviceId id(text);
    QCOMPARE(id.vid, vid);
    QCOMPARE(id.pid, pid);
    QCOMPARE(id.location, location);
}

void TestDeviceCatalog::builtInCatalogContent()
{
    // The counts follow from the data checked below: 25 is the 1+7+6+1+1+1+1+2+1+2+2 display-name
    // keys, and 15 is the length of ignoreUacPids.
    QTest::ignoreMessage(QtInfoMsg, "Loaded 25 display name mappings");
    QTest::ignoreMessage(QtInfoMsg, "Loaded 15 PIDs to ignore UAC interfaces");
    const DeviceCatalog c = DeviceCatalog::loadBuiltIn();
    QCOMPARE(c.supportedVids, QStringList({"3f5b", "2e7e", "1ff7", "0603"}));
    QStringList pids;
    // This gives 0x4060 to 0x407d inclusive, which is 30 lower-case hex PIDs. "d001" is then
    // appended, making 31.
    for (int pid = 0x4060; pid <= 0x407d; ++pid)
        pids << QString::number(pid, 16);
    QCOMPARE(c.supportedPids, pids << "d001");
    QCOMPARE(c.recoveryPids, (QMap<QString, QString>{{"406b", "Lumo K3 (Recovery)"},
                                                     {"4069", "Lumo K4 (Recovery)"},
                                                     {"4078", "Lumo K5 (Recovery)"},
                                                     {"407d", "Lumo K5 (Recovery)"}}));
    QMap<QString, QString> names;
    // Keys use the catalog's "vid:pid" form, all under vid 3f5b.
    const auto name = [&names](const QStringList &pids, const QString &text) {
        for (const QString &pid : pids)
            names.insert("3f5b:" + pid, text);
    };
    name({"4060"}, "Sonra T1");
    name({"4061", "4062", "4063", "4064", "4065", "406d", "406e"}, "Sonra T2");
    name({"4074", "4075", "4076", "4077", "4079", "407a"}, "Sonra T3");
    name({"4066"}, "Lumo K1");
    name({"4067"}, "Lumo K2");
    name({"406a"}, "Lumo K3");
    name({"406b"}, "Lumo K3 (Recovery)");
    name({"4068", "4070"}, "Lumo K4");
    name({"4069"}, "Lumo K4 (Recovery)");
    name({"407b", "407c"}, "Lumo K5");
    name({"4078", "407d"}, "Lumo K5 (Recovery)");
    QCOMPARE(c.displayNames, names);
    // QStringList comparison is order-sensitive, so these lists must match the resource entry by
    // entry.
    QCOMPARE(c.pairingPids, QStringList({"4061", "4062", "4063", "4064", "4065", "406d", "406e", "4074", "4075",
                                         "4076", "4077", "4079", "407a"}));
    QCOMPARE(c.cameraOnlyPids,
             QStringList({"4064", "4065", "406e", "4066", "4067", "4068", "4069", "406a", "406b", "406c", "4070",
                          "4071", "4072", "4073", "4078", "4079", "407a", "407b", "407c", "407d", "d001"}));
    QCOMPARE(c.ignoreUacPids, QStringList({"4066", "4067", "4068", "4069", "406a", "406b", "406c", "4070", "4071",
                                           "4072", "4073", "4078", "407b", "407c", "407d"}));

    // The resource keeps the unused blocked list as shipped.
    QFile f(":/deviceinfo.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    QCOMPARE(root.value("blacklistedPids").toVariant().toStringList(), QStringList{"4001"});
}

void TestDeviceCatalog::catalogMessages_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("fatal");
    QTest::addColumn<QStringList>("warnings");
    // Both a syntax error and a non-object root return the same fatal text. "{}" parses but lacks
    // supported_vids, which is the one list whose absence is fatal.
    QTest::newRow("not json") << QByteArray("{") << "Error parsing deviceinfo.json" << QStringList{};
    QTest::newRow("array root") << QByteArray("[]") << "Error parsing deviceinfo.json" << QStringList{};
    QTest::newRow("no vids") << QByteArray("{}") << "Couldn't find supported VIDs in deviceinfo.json" << QStringList{};
    // Once supported_vids is present, parsing succeeds, and each missing optional list costs one
    // warning instead. The non-string 7 is kept as an empty entry.
    QTest::newRow("vids only") << QByteArray(R"({"supported_vids":["3f5b", 7]})") << QString()
                               << QStringList{"Couldn't find supported PIDs in deviceinfo.json - allowing all PIDs",
                                              "Couldn't find recovery PIDs in deviceinfo.json",
                                              "Couldn't find display_names in deviceinfo.json",
                                              "Couldn't find pairing PIDs in deviceinfo.json",
                                              "Couldn't find camera_only PIDs in deviceinfo.json"};
}

void TestDeviceCatalog::catalogMessages()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, fatal);
    QFETCH(QStringList, warnings);
    for (const QString &w : warnings)
        QTest::ignoreMessage(QtWarningMsg, w.toUtf8().constData());
    // This info line is only logged on the success path, so it is expected only when no fatal
    // message is.
    if (fatal.isEmpty())
        QTest::ignoreMessage(QtInfoMsg, "No ignore_uac_pids list found in deviceinfo.json");
    QString message;
    // The result is empty on a fatal error, and message then holds the reason. On success, message
    // is left empty.
    const auto c = DeviceCatalog::parse(json, &message);
    QCOMPARE(c.has_value(), fatal.isEmpty());
    QCOMPARE(message, fatal);
    if (c) {
        QCOMPARE(c->supportedVids, QStringList({"3f5b", ""})); // non-string element -> ""
        QVERIFY(c->supportedPids.isEmpty());
    }
}

void TestDeviceCatalog::displayName_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("expected");
    // A catalog entry keyed "vid:pid" overrides the product string. Otherwise a leading maker word
    // in any case is cut, and "Audio Mic" is dropped in the case shown. A maker word in mid-name
    // stays, and surrounding spaces are trimmed.
    QTest::newRow("catalog wins") << "4068" << "Something Else" << "Lumo K4";
    QTest::newRow("maker in caps") << "40f0" << "ZORVI Lumo Camera" << "Lumo";
    QTest::newRow("audio and mic") << "40f0" << "zorvi Sonra X Audio Mic" << "Sonra X";
    QTest::newRow("maker mid-name kept") << "40f0" << "My Zorvi Thing" << "My Zorvi Thing";
    QTest::newRow("only trims") << "40f0" << "  Odd  " << "Odd";
}

void TestDeviceCatalog::displayName()
{
    QFETCH(QString, pid);
    QFETCH(QString, product);
    QFETCH(QString, expected);
    DeviceCatalog c;
    c.displayNames.insert("3f5b:4068", "Lumo K4");
    QCOMPARE(c.displayName("3f5b", pid, product), expected);
}

void TestDeviceCatalog::deviceType_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QStringList>("caps");
    QTest::addColumn<bool>("second");
    QTest::addColumn<bool>("recovery");
    QTest::addColumn<int>("expected");
    using T = zmd::DeviceType;
    // As these rows trace it, a camera-only PID is always Camera. uac+uvc+hid with a second
    // interface is Bar, uac+uvc alone is Camera, and uac+hid is Bar. uvc alone is Camera, hid with
    // is_recovery is Camera, and anything else is Unknown.
    QTest::newRow("camera-only pid") << "4068" << QStringList{"uac", "hid"} << true << false << int(T::Camera);
    QTest::newRow("paired bar") << "4074" << QStringList{"uac", "uvc", "hid"} << true << false << int(T::Bar);
    QTest::newRow("uac+uvc alone") << "4074" << QStringList{"uac", "uvc"} << false << false << int(T::Camera);
    QTest::newRow("audio-only bar") << "4060" << QStringList{"uac", "hid"} << false << false << int(T::Bar);
    QTest::newRow("uvc only") << "4075" << QStringList{"uvc"} << false << false << int(T::Camera);
    QTest::newRow("recovery") << "4075" << QStringList{"hid"} << false << true << int(T::Camera);
    QTest::newRow("unknown") << "4075" << QStringList{"hid"} << false << false << int(T::Unknown);
}

void TestDeviceCatalog::deviceType()
{
    QFETCH(QString, pid);
    QFETCH(QStringList, caps);
    QFETCH(bool, second);
    QFETCH(bool, recovery);
    QFETCH(int, expected);
    DeviceCatalog c;
    c.cameraOnlyPids = {"4068"};
    // deviceTypeFor reads the capability list under "caps" and the recovery flag under
    // "is_recovery".
    const QVariantMap details{{"caps", caps}, {"is_recovery", recovery}};
    QCOMPARE(int(deviceTypeFor(c, pid, details, second)), expected);
}

void TestDeviceCatalog::enumNames()
{
    QCOMPARE(QMetaEnum::fromType<zmd::fw::UpgradeState>().valueToKey(int(zmd::fw::UpgradeState::Blackboxed)),
             "Blackboxed");
    // valueToKey(3) ties the test to declaration order, so FactoryResetting must stay the fourth
    // enumerator.
    QCOMPARE(QMetaEnum::fromType<zmd::DeviceState>().valueToKey(3), "FactoryResetting");
    QCOMPARE(usb::interfaceTypeName(usb::InterfaceType::UAC), QStringLiteral("UAC"));
    QCOMPARE(QMetaEnum::fromType<usb::DeviceCaps>().valueToKey(int(usb::DeviceCaps::FwUpdate)), "FwUpdate");
    QCOMPARE(QMetaEnum::fromType<usb::InterfaceType>().valueToKey(int(usb::InterfaceType::UVC)), "UVC");
    // The three namespaces keep their enumerations scoped wherever they are registered.
    for (const QMetaObject *mo : {&zmd::staticMetaObject, &zmd::fw::staticMetaObject, &usb::staticMetaObject}) {
        const int index = mo->indexOfClassInfo("RegisterEnumClassesUnscoped");
        QVERIFY2(index >= 0, mo->className());
        QCOMPARE(QString(mo->classInfo(index).value()), QStringLiteral("false"));
    }
}

// The calls run in this order to show that neither the process start nor creating the Linux
// backend applies the factor. Only creating the virtual backend does, so 25000 × 0.5 = 12500. The
// socket path does not exist, so the factor is expected to apply on construction alone.
void TestDeviceCatalog::timeFactorOnlyOnTheVirtualBus()
{
    // ZVX_TIME_FACTOR=0.5 is set for this test. Real devices keep their full waits...
    QCOMPARE(zmd::scaledMs(25000), 25000);
    auto real = usb::makeLinuxBackend();
    QCOMPARE(zmd::scaledMs(25000), 25000);
    // ...the virtual bus runs at the factor.
    auto bus = usb::makeVirtualBackend(QStringLiteral("/nonexistent/vbus.sock"));
    QCOMPARE(zmd::scaledMs(25000), 12500);
}

// naturalOrder is declared in the class, so its definition can follow the main macro.
QTEST_GUILESS_MAIN(TestDeviceCatalog)
// Device ids and USB locations sort as a person reads them, whatever the locale.
void TestDeviceCatalog::naturalOrder()
{
    // Digit runs compare by numeric value. So "1-9" comes before "1-10", and "_11" comes before
    // "_012x" because 11 < 12. A shorter prefix sorts first, as with "a" before "a1".
    const QStringList sorted{"1-2", "1-2.3", "1-9", "1-10", "2-1", "40634478_1", "40634478_2", "40634478_3.1",
                             "40634478_3.2", "40634478_10", "40634478_11", "40634478_012x", "a", "a1", "b"};
    QStringList shuffled = sorted;
    // Reversing gives std::sort input that is far from sorted.
    std::reverse(shuffled.begin(), shuffled.end());
    std::sort(shuffled.begin(), shuffled.end(), [](const QString &a, const QString &b) { return zmd::naturalLess(a, b); });
    QCOMPARE(shuffled, sorted);
    // std::sort needs a strict weak order, so values equal apart from leading zeros must compare
    // false both ways.
    QVERIFY(!zmd::naturalLess(u"x_07", u"x_7") && !zmd::naturalLess(u"x_7", u"x_07")); // same value
    // These numbers have 20 and 21 digits, which is beyond 64 bits, so the comparison cannot rely
    // on converting digit runs to integers.
    QVERIFY(zmd::naturalLess(u"x_99999999999999999999", u"x_100000000000000000000")); // past 64 bits
}

#include "test_devicecatalog.moc"

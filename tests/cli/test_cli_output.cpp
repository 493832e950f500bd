// What the headless commands write where, run end to end against the emulator: answers on
// standard output without the log prefix, log lines on standard error, --json shapes, errors
// and exit codes; and the listing's early end giving the same answer as the full wait on
// every emulator scene.
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "support/clirun.h"

namespace {
using Run = fake::CliRun;

// "[INF][app_:<source line>]" of a log line.
const QRegularExpression kLogPrefix(QStringLiteral("\\[INF\\]\\[app_(:\\d+)?\\]"));
} // namespace

// Each private slot runs the program and the device emulator end to end through fake::runCli and
// checks standard output, standard error, exit codes and JSON shapes; rows come from the _data
// slot of the same name.
class TestCliOutput : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void streams_data();
    void streams();
    void listJson();
    void listFilters_data();
    void listFilters();
    void usbTree();
    void usbTreeJson();
    void endCondition_data();
    void endCondition();

private:
    // Hands the scene and the extra environment entries, given as NAME=value strings, to
    // fake::runCli together with the binary folder and m_dir's path.
    Run run(const QString &scene, const QStringList &args, const QStringList &env = {});
    // Ends with a slash, so binary names can be appended directly.
    QString m_bin;
    QTemporaryDir m_dir;
};

void TestCliOutput::initTestCase()
{
    m_bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    // Both the program and the emulator binary must exist in the build's bin folder.
    QVERIFY(QFileInfo::exists(m_bin + "zvx") && QFileInfo::exists(m_bin + "zvx-devsim"));
    QVERIFY(m_dir.isValid());
}

Run TestCliOutput::run(const QString &scene, const QStringList &args, const QStringList &extraEnv)
{
    return fake::runCli(m_bin, m_dir.path(), args, {scene, extraEnv});
}

void TestCliOutput::streams_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("stdoutLines"); // whole lines standard output must hold
    QTest::addColumn<QStringList>("stderrLines"); // whole lines (no log prefix) standard error must hold
    QTest::addColumn<QString>("jsonError");       // with --json: the one {"error"} object's text
    QTest::addColumn<QString>("jsonCode");        // and its "code"

    // Three devices; the bar's firmware line shows its own version and then its camera half's
    // version.
    QTest::newRow("listing") << QStringList{"--list-devices"} << 0
                             << QStringList{"=== Connected Devices ===", "Found 3 device(s):", "  Name:        Lumo K4",
                                            "  Type:        bar", "  Firmware:    1.9.2, camera 1.3.0 (1.3.0.17)"}
                             << QStringList{} << QString() << QString();
    // A vendor id filter that matches nothing still exits 0; the hint goes to standard error and
    // names the built-in vendor ids.
    QTest::newRow("vids that match nothing")
        << QStringList{"--list-devices", "--vids", "1234"} << 0 << QStringList{"No devices connected."}
        << QStringList{"Hint: No connected device has a vendor id of --vids 1234 (the built-in list is "
                       "3f5b,2e7e,1ff7,0603)"}
        << QString() << QString();
    // One bad entry, "zz", makes the whole value fail with exit code 1, even though "3f5b" would
    // parse.
    QTest::newRow("vids that do not parse")
        << QStringList{"--list-devices", "--vids", "3f5b,zz"} << 1 << QStringList{}
        << QStringList{"Error: Invalid --vids value: zz (expected vendor ids of four hexadecimal digits separated by "
                       "commas, like 3f5b,2e7e)"}
        << QString() << QString();
    QTest::newRow("target error")
        << QStringList{"--get-settings", "--device-id", "nope"} << 1 << QStringList{}
        << QStringList{"Error: Device ID not found: nope. Use --list-devices to see the connected devices."}
        << QString() << QString();
    // The error proves the upper-case vid:pid matched: the camera was found and then refused by
    // --get-settings as not being a bar.
    QTest::newRow("vid:pid in upper case reaches the camera")
        << QStringList{"--get-settings", "--device-vidpid", "3F5B:4068"} << 1 << QStringList{}
        << QStringList{"Error: Target device is not a bar: 40634478_2. Use --list-devices to see the connected devices."}
        << QString() << QString();
    // A dash in place of the colon is rejected as unparsable.
    QTest::newRow("vid:pid that does not parse")
        << QStringList{"--get-settings", "--device-vidpid", "3f5b-4060"} << 1 << QStringList{}
        << QStringList{"Error: Invalid --device-vidpid value: 3f5b-4060 (expected <vid:pid>, four hexadecimal digits "
                       "each, like 3f5b:4068)"}
        << QString() << QString();
    // With --json only the first error is reported, as the single object on standard output.
    QTest::newRow("json: first error only")
        << QStringList{"--get-settings", "--device-id", "nope", "--json"} << 1 << QStringList{} << QStringList{}
        << QString("Device ID not found: nope") << QString("not_found");
    // A vid without a pid is refused as a usage error.
    QTest::newRow("json: bad vid:pid")
        << QStringList{"--list-devices", "--device-vidpid", "3f5b", "--json"} << 1 << QStringList{} << QStringList{}
        << QString("Invalid --device-vidpid value: 3f5b (expected <vid:pid>, four hexadecimal digits each, like "
                   "3f5b:4068)")
        << QString("usage");
    // The path does not exist, so this row gets an empty scene in streams().
    QTest::newRow("json: unreachable bus")
        << QStringList{"--vbus", "/nonexistent/vbus.sock", "--list-devices", "--json"} << 1 << QStringList{}
        << QStringList{} << QString("Cannot reach the virtual USB bus at /nonexistent/vbus.sock") << QString("io");
    QTest::newRow("json: two commands")
        << QStringList{"--get-settings", "--set-settings", "f.json", "--json"} << 1 << QStringList{} << QStringList{}
        << QString("One command per run: --get-settings, --set-settings were given") << QString("usage");
    // In JSON mode a listing filter that matches nothing is an error with exit code 1 and code
    // "not_found".
    QTest::newRow("json: listing filter that matches nothing")
        << QStringList{"--list-devices", "--device-id", "nope", "--json"} << 1 << QStringList{} << QStringList{}
        << QString("No connected device matches the targeting options") << QString("not_found");
}

void TestCliOutput::streams()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QStringList, stdoutLines);
    QFETCH(QStringList, stderrLines);
    QFETCH(QString, jsonError);
    QFETCH(QString, jsonCode);

    // Only the unreachable-bus row, recognised by its path argument, runs without a scene; every
    // other row runs the default scene.
    const Run r = run(args.contains("/nonexistent/vbus.sock") ? QString() : "default", args);
    // Both streams are joined into one text that serves as the message of every failed check
    // below.
    const QString both = r.out + "\n--- stderr ---\n" + r.err;
    QCOMPARE(r.code, code);
    // Standard output carries no log line; standard error carries the log.
    QVERIFY2(!r.out.contains(kLogPrefix) && !r.out.contains("[CRT]"), qPrintable(both));
    if (!args.contains("f.json")) // refused before the application (and its log) exists
        QVERIFY2(r.err.contains(kLogPrefix), qPrintable(both));
    const QStringList outLines = r.out.split('\n');
    // Splitting on newlines makes each entry a whole line, so an expected line must match exactly,
    // leading spaces included.
    const QStringList errLines = r.err.split('\n');
    for (const QString &line : stdoutLines) {
        QVERIFY2(outLines.contains(line), qPrintable(line + "\n" + both));
        // Trimming drops the indentation, so the same text on standard error counts as shown twice
        // even under another prefix.
        QVERIFY2(!r.err.contains(line.trimmed()), qPrintable(line + "\n" + both)); // shown once
    }
    for (const QString &line : stderrLines) {
        QVERIFY2(errLines.contains(line), qPrintable(line + "\n" + both));
        QVERIFY2(!r.out.contains(line), qPrintable(line + "\n" + both));
        // section(':', 1) keeps everything after the first colon, for example "Device ID not
        // found: nope. Use --list-devices ..." from the error line; exactly one line may contain
        // it, so a log line repeating the message would make the count 2.
        QCOMPARE(errLines.filter(line.section(':', 1).trimmed()).size(), 1); // not again as a log line
    }
    if (!jsonError.isEmpty()) {
        QJsonParseError pe;
        // The whole of standard output must parse as one JSON document, so nothing else may be
        // printed there.
        const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &pe);
        QVERIFY2(pe.error == QJsonParseError::NoError, qPrintable(both));
        QCOMPARE(doc.object().value("error").toString(), jsonError);
        QCOMPARE(doc.object().value("code").toString(), jsonCode);
        // The person still gets the plain line.
        QVERIFY2(errLines.contains("Error: " + jsonError) || r.err.contains("Error: " + jsonError + ". "), qPrintable(both));
    } else if (code != 0) {
        // A failure without --json must leave standard output empty.
        QVERIFY2(r.out.isEmpty(), qPrintable(both));
    }
}

void TestCliOutput::listFilters_data()
{
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QStringList>("names"); // the devices listed
    // Every id the listing prints names its device; a bar's halves share one serial and list once.
    QTest::newRow("the bar's camera half") << QStringList{"--device-id", "%ATTACHED"} << QStringList{"Sonra T3"};
    QTest::newRow("serial of the bar") << QStringList{"--device-serial", "ST3B0042"} << QStringList{"Sonra T3"};
    QTest::newRow("serial, any case") << QStringList{"--device-serial", "lk4a0012"} << QStringList{"Lumo K4"};
    QTest::newRow("type") << QStringList{"--device-type", "audio"} << QStringList{"Sonra T1"};
    // Vendor ids are hexadecimal: the case and spaces around them do not count.
    QTest::newRow("vids upper case, spaced") << QStringList{"--vids", " 3F5B , 2e7e"}
                                             << QStringList{"Lumo K4", "Sonra T3", "Sonra T1"};
}

void TestCliOutput::listFilters()
{
    QFETCH(QStringList, filter);
    QFETCH(QStringList, names);
    if (filter.contains("%ATTACHED")) {
        const Run all = run("default", {"--list-devices", "--json"});
        QString attached;
        // Takes the id of the device whose "attached" value is an object; if there were several,
        // the last one would win.
        for (const QJsonValue &v : QJsonDocument::fromJson(all.out.toUtf8()).array())
            if (v.toObject().value("attached").isObject())
                attached = v.toObject().value("attached").toObject().value("id").toString();
        QVERIFY2(!attached.isEmpty(), qPrintable(all.out));
        filter.replaceInStrings("%ATTACHED", attached);
    }
    // The filter is appended after --json, so the listing is always read back as JSON.
    const Run r = run("default", QStringList{"--list-devices", "--json"} + filter);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QStringList listed;
    for (const QJsonValue &v : QJsonDocument::fromJson(r.out.toUtf8()).array())
        listed << v.toObject().value("name").toString();
    // The order of the names matters: the listing must give the devices in this order.
    QCOMPARE(listed, names);
}

void TestCliOutput::listJson()
{
    const Run r = run("default", {"--list-devices", "--json"});
    QCOMPARE(r.code, 0);
    QJsonParseError pe;
    const QJsonArray devices = QJsonDocument::fromJson(r.out.toUtf8(), &pe).array();
    QVERIFY2(pe.error == QJsonParseError::NoError, qPrintable(r.out));
    QCOMPARE(devices.size(), 3);
    // QJsonObject::keys() returns its keys sorted, so this list is in alphabetical order;
    // comparing it to each device's keys means none is missing and none is extra.
    const QStringList keys{"attached", "caps", "firmware", "id", "name", "pid", "serial", "state", "type", "usb_speed", "vid"};
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue &v : devices) {
        QCOMPARE(v.toObject().keys(), keys);
        byName.insert(v.toObject().value("name").toString(), v.toObject());
    }
    const QJsonObject k4 = byName.value("Lumo K4");
    QCOMPARE(k4.value("type").toString(), QString("camera"));
    QCOMPARE(k4.value("vid").toString(), QString("3f5b"));
    QCOMPARE(k4.value("pid").toString(), QString("4068"));
    QCOMPARE(k4.value("serial").toString(), QString("LK4A0012"));
    QCOMPARE(k4.value("usb_speed").toString(), QString("superspeed"));
    QCOMPARE(k4.value("state").toString(), QString("ready"));
    // A device without a second half has "attached" set to null.
    QVERIFY(k4.value("attached").isNull());
    QCOMPARE(k4.value("firmware").toObject().value("fw_version").toString(), QString("1.1.4"));
    QCOMPARE(k4.value("caps").toArray(), (QJsonArray{"fw_upgrade", "hid", "uvc"}));

    const QJsonObject t3 = byName.value("Sonra T3");
    QCOMPARE(t3.value("type").toString(), QString("bar"));
    QCOMPARE(t3.value("firmware").toObject().value("fw_version").toString(), QString("1.9.2"));
    const QJsonObject cam = t3.value("attached").toObject();
    // The camera half's id is its vid:pid followed by a dash and a suffix.
    QVERIFY(cam.value("id").toString().startsWith("3f5b:4079-"));
    QCOMPARE(cam.value("firmware").toObject().value("fw_version").toString(), QString("1.3.0"));
    QCOMPARE(byName.value("Sonra T1").value("usb_speed").toString(), QString("usb2"));
}

void TestCliOutput::usbTree()
{
    const Run r = run("default", {"--usb-tree"});
    QCOMPARE(r.code, 0);
    // Empty lines are skipped, so index 0 is the first printed line.
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("USB Devices"));
    QCOMPARE(lines.value(1), QString("└─ USB Bus"));
    // The two halves of the T3 name each other's location.
    static const QRegularExpression half("Zorvi Sonra T3 (Audio|Camera) \\(3f5b:(4074|4079)\\) @ (\\S+), (.+) "
                                         "\\[Zorvi, paired with (\\S+)\\]");
    // Maps "Audio" or "Camera" to its own location, the paired location and its speed; the
    // captures are taken as 3, 5, 4 to get that order.
    QMap<QString, QStringList> halves;
    for (const QString &line : lines) {
        const auto m = half.match(line);
        if (m.hasMatch())
            halves.insert(m.captured(1), {m.captured(3), m.captured(5), m.captured(4)});
    }
    QVERIFY2(halves.size() == 2, qPrintable(r.out));
    // Each half's paired location must be the other half's own location.
    QCOMPARE(halves["Audio"][1], halves["Camera"][0]);
    QCOMPARE(halves["Camera"][1], halves["Audio"][0]);
    QCOMPARE(halves["Camera"][2], QString("SuperSpeed"));
    QCOMPARE(halves["Audio"][2], QString("High Speed"));
    // The camera without a second half must print as this exact block, with its two interfaces on
    // the following lines as its children.
    QVERIFY2(r.out.contains(QRegularExpression("   ├─ Zorvi Lumo K4 Camera \\(3f5b:4068\\) @ \\S+, SuperSpeed \\[Zorvi\\]\\n"
                                               "   │  ├─ HID Interface \\(Human Interface Device\\)\\n"
                                               "   │  └─ UVC Interface \\(USB Video Class\\)\\n")),
             qPrintable(r.out));
}

void TestCliOutput::usbTreeJson()
{
    const Run r = run("default", {"--usb-tree", "--json"});
    QCOMPARE(r.code, 0);
    const QJsonArray devices = QJsonDocument::fromJson(r.out.toUtf8()).array();
    // The tree lists four devices where the listing shows three, because each half of the bar
    // appears separately.
    QCOMPARE(devices.size(), 4);
    // Keys in their documented order (QJsonObject would sort them: read the text).
    static const QRegularExpression key("^    \"(\\w+)\":", QRegularExpression::MultilineOption);
    QStringList order;
    // Collects the keys of the first object only: the regex matches a quote exactly four spaces
    // in, so nested keys are not picked up, and the loop stops at the first key seen again, which
    // is where the second object begins.
    for (auto it = key.globalMatch(r.out); it.hasNext();) {
        const QString k = it.next().captured(1);
        if (order.contains(k))
            break;
        order << k;
    }
    QCOMPARE(order, (QStringList{"vendorId", "productId", "locationId", "serialNumber", "productName", "manufacturer",
                                 "deviceClass", "deviceClassCode", "bcdDevice", "interfaces", "interfaceDetails",
                                 "parentHubId", "portNumber", "depth", "speed", "maxPower", "registryEntryId",
                                 "instancePath", "deviceId", "isZorviDevice", "isHub", "displayName", "indentLevel",
                                 "pairedLocationId"}));
    QMap<QString, QJsonObject> byPid;
    for (const QJsonValue &v : devices)
        byPid.insert(v.toObject().value("productId").toString(), v.toObject());
    QCOMPARE(byPid["4074"].value("pairedLocationId").toString(), byPid["4079"].value("locationId").toString());
    QCOMPARE(byPid["4079"].value("pairedLocationId").toString(), byPid["4074"].value("locationId").toString());
    // A device without a pair gives an empty string, whether the key is missing or null.
    QCOMPARE(byPid["4068"].value("pairedLocationId").toString(), QString());
    QCOMPARE(byPid["4068"].value("displayName").toString(), QString("Zorvi Lumo K4 Camera (camera, HID)"));
    QCOMPARE(byPid["4074"].value("interfaces").toArray(), (QJsonArray{QJsonObject{{"type", "HID"}}, QJsonObject{{"type", "UAC"}}}));
    QCOMPARE(byPid["4068"].value("depth").toInt(), 1);
    QCOMPARE(byPid["4074"].value("depth").toInt(), 2);
    QCOMPARE(byPid["4074"].value("portNumber").toInt(), 2);
    // The audio half sits one level deeper than the camera, on port 2 below "usb1".
    QCOMPARE(byPid["4074"].value("parentHubId").toString(), QString("usb1"));
}

void TestCliOutput::endCondition_data()
{
    QTest::addColumn<QString>("scene");
    // Every scene file in the emulator's scenes folder becomes a row, sorted by name and named by
    // its base name, and the system test's listing scene is added as the last row.
    const QString source = qEnvironmentVariable("ZVX_SOURCE_DIR");
    for (const QFileInfo &f : QDir(source + "/tools/devsim/scenes").entryInfoList({"*.json"}, QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(f.baseName())) << f.absoluteFilePath();
    QTest::newRow("listing") << source + "/tests/system/scene-listing.json";
}

void TestCliOutput::endCondition()
{
    QFETCH(QString, scene);
    // Both the plain and the JSON listing are run for each scene.
    for (const QStringList &mode : {QStringList{"--list-devices"}, QStringList{"--list-devices", "--json"}}) {
        const Run early = run(scene, mode);
        // ZVX_LIST_FULL_WAIT=1 makes the listing wait out its full time instead of ending early.
        const Run full = run(scene, mode, {"ZVX_LIST_FULL_WAIT=1"});
        QCOMPARE(early.code, 0);
        QCOMPARE(full.code, 0);
        // The full wait must last at least 1900 milliseconds.
        QVERIFY2(full.ms >= 1900, qPrintable(QString::number(full.ms))); // timers may fire a little early
        // Where every device answers its firmware read the listing ends as soon as they have,
        // before the bound; a device that does not answer keeps it waiting until then, and the
        // program says so. (Told by what it says, not by a duration a loaded machine stretches.)
        const bool boundReached = early.err.contains("Answering after the longest wait");
        // On the default scene every device answers, so the early run must end before its time
        // limit.
        if (scene.endsWith("/default.json"))
            QVERIFY2(!boundReached, qPrintable(early.err));
        if (scene.endsWith("/scene-listing.json")) // its bar halves never answer a bar's read
            QVERIFY2(boundReached, qPrintable(early.err));
        // An early answer is the answer the fixed wait gives. One that waited out the bound as
        // well is, like the fixed wait's, what had arrived by then: on a loaded machine a slow
        // read lands in one run and not in the other, so there is nothing to compare.
        if (!boundReached)
            QCOMPARE(early.out, full.out);
    }
}

// The test process itself runs without a GUI application.
QTEST_GUILESS_MAIN(TestCliOutput)
#include "test_cli_output.moc"

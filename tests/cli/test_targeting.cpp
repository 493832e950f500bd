// Which device `zvx --update-firmware` picks, run end to end: the emulator plays the default
// scene (a Lumo K4, a Sonra T3 as its two halves, a Sonra T1) or the recovery scene, and zvx
// talks to it over the virtual bus in a private profile.
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "support/clirun.h"

namespace {
using Run = fake::CliRun;

struct Listed {
    QString name;
    QString id;
};
} // namespace

class TestTargeting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void target_data();
    void target();
    void recoveryCameraHasNoUpdatePath();

private:
    // Runs zvx with args against a fresh emulator playing scene; a new profile every time.
    Run runAgainst(const QString &scene, const QStringList &args);
    QString m_bin;
    QTemporaryDir m_dir;
    QString m_firmware;
    QList<Listed> m_listed; // default scene, in the controller's order
};

void TestTargeting::initTestCase()
{
    m_bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    QVERIFY(QFileInfo::exists(m_bin + "zvx") && QFileInfo::exists(m_bin + "zvx-devsim"));
    QVERIFY(m_dir.isValid());
    // Not a firmware bundle: whatever gets targeted, nothing is installed.
    m_firmware = m_dir.filePath("garbage.pfa");
    QFile f(m_firmware);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a bundle");
    f.close();

    const Run r = runAgainst("default", {"--list-devices"});
    QCOMPARE(r.code, 0);
    static const QRegularExpression block("Name:\\s+(.*)\\n.*ID:\\s+(\\S+)\\n");
    for (auto it = block.globalMatch(r.out); it.hasNext();) {
        const auto m = it.next();
        m_listed.append({m.captured(1).trimmed(), m.captured(2)});
    }
    QCOMPARE(m_listed.size(), 3);
}

Run TestTargeting::runAgainst(const QString &scene, const QStringList &args)
{
    fake::CliRunOptions options;
    options.scene = scene;
    options.mergeChannels = true;
    Run r = fake::runCli(m_bin, m_dir.path(), args, options);
    // The emulator leaves by itself once zvx has gone.
    if (r.emulatorLingered)
        r.out += "\n(emulator did not exit when idle)";
    return r;
}

void TestTargeting::target_data()
{
    QTest::addColumn<QStringList>("args");
    // Lines the run must print; "%K4", "%T3", "%T1" stand for the listed ids, "%FIRST_SONRA" for
    // the name of the first bar in list order.
    QTest::addColumn<QStringList>("expected");
    // Lines the run must not print.
    QTest::addColumn<QStringList>("absent");
    // The device the update goes to ("%K4", ...), or none.
    QTest::addColumn<QString>("chosen");

    // The error that once followed every targeting error; now each is one line.
    const QString notFound = "Error: Could not find target device";
    const QString hint = " Use --list-devices to see the connected devices.";
    QTest::newRow("id") << QStringList{"--device-id", "%K4"} << QStringList{"Found device by ID: %K4"}
                        << QStringList{notFound} << QString("%K4");
    QTest::newRow("id before vid:pid and name")
        << QStringList{"--device-name", "lumo", "--device-vidpid", "3f5b:4074", "--device-id", "%T1"}
        << QStringList{"Found device by ID: %T1"} << QStringList{"Found device by name", "Found device by VID:PID"} << QString("%T1");
    QTest::newRow("unknown id") << QStringList{"--device-id", "3f5b:4068", "--device-name", "lumo"}
                                << QStringList{"Error: Device ID not found: 3f5b:4068." + hint}
                                << QStringList{"Found device by name"} << QString("");
    QTest::newRow("vid:pid") << QStringList{"--device-vidpid", "3f5b:4060"}
                             << QStringList{"Found device by VID:PID: 3f5b:4060 - Sonra T1"} << QStringList{notFound} << QString("%T1");
    QTest::newRow("vid:pid before name")
        << QStringList{"--device-type", "camera", "--device-name", "T1", "--device-vidpid", "3f5b:4074"}
        << QStringList{"Found device by VID:PID: 3f5b:4074 - Sonra T3"} << QStringList{"Found device by name"} << QString("%T3");
    QTest::newRow("vid:pid in either case") << QStringList{"--device-vidpid", "3F5B:4060"}
                                            << QStringList{"Found device by VID:PID: 3F5B:4060 - Sonra T1"}
                                            << QStringList{notFound} << QString("%T1");
    QTest::newRow("name, any case, part") << QStringList{"--device-name", "lUMO"}
                                          << QStringList{"Found device by name: Lumo K4"} << QStringList{notFound} << QString("%K4");
    QTest::newRow("name: first in list order") << QStringList{"--device-name", "sonra"}
                                               << QStringList{"Found device by name: %FIRST_SONRA"}
                                               << QStringList{notFound} << QString("%FIRST_SONRA_ID");
    QTest::newRow("name before type") << QStringList{"--device-type", "camera", "--device-name", "t1"}
                                      << QStringList{"Found device by name: Sonra T1"}
                                      << QStringList{"Found first"} << QString("%T1");
    QTest::newRow("no name match") << QStringList{"--device-name", "Lumo K9"}
                                   << QStringList{"Error: No device found matching name: Lumo K9." + hint}
                                   << QStringList{"Found device"} << QString("");
    QTest::newRow("type Camera") << QStringList{"--device-type", "Camera"}
                                 << QStringList{"Found first camera device: Lumo K4"} << QStringList{notFound} << QString("%K4");
    QTest::newRow("type BAR") << QStringList{"--device-type", "BAR"} << QStringList{"Found first bar device: Sonra T3"}
                              << QStringList{notFound} << QString("%T3");
    QTest::newRow("type audio") << QStringList{"--device-type", "audio"}
                                << QStringList{"Found first audio device: Sonra T1"} << QStringList{notFound} << QString("%T1");
    QTest::newRow("type speaker") << QStringList{"--device-type", "speaker"}
                                  << QStringList{"Error: No device found of type: speaker. --device-type takes camera, bar or audio."}
                                  << QStringList{"Found first"} << QString("");
    // An option given empty is refused before anything else.
    QTest::newRow("empty id") << QStringList{"--device-type", "camera", "--device-id", ""}
                              << QStringList{"Error: --device-id needs a value.\n"} << QStringList{"Found", notFound}
                              << QString("");
    QTest::newRow("empty name") << QStringList{"--device-name=", "--device-type", "camera"}
                                << QStringList{"Error: --device-name needs a value.\n"} << QStringList{"Found", notFound}
                                << QString("");
    QTest::newRow("no target option")
        << QStringList{}
        << QStringList{"Error: No target device specified. Use --device-id, --device-serial, --device-vidpid, "
                       "--device-name or --device-type."}
        << QStringList{"Found"} << QString("");
}

void TestTargeting::target()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);
    QFETCH(QString, chosen);
    auto fill = [this](QString text) {
        const Listed firstSonra = [this] {
            for (const Listed &l : std::as_const(m_listed))
                if (l.name.startsWith("Sonra"))
                    return l;
            return Listed{};
        }();
        text.replace("%FIRST_SONRA_ID", firstSonra.id);
        for (const Listed &l : std::as_const(m_listed)) {
            const QString key = l.name == "Lumo K4" ? "%K4" : l.name == "Sonra T3" ? "%T3" : "%T1";
            text.replace(key, l.id);
        }
        return text.replace("%FIRST_SONRA", firstSonra.name);
    };
    QStringList filled{"--update-firmware", m_firmware};
    for (const QString &a : std::as_const(args))
        filled << fill(a);

    const Run r = runAgainst("default", filled);
    // A file that is no bundle never ends in success; what counts is the device it went to.
    QVERIFY2(r.code == 1, qPrintable(r.out));
    const bool refusedUpFront = r.out.contains("needs a value.");
    QCOMPARE(r.out.contains("Firmware file: " + m_firmware), !refusedUpFront);
    if (chosen.isEmpty())
        QVERIFY2(!r.out.contains("Target device:"), qPrintable(r.out));
    else
        QVERIFY2(r.out.contains("Target device: " + fill(chosen) + "\n"), qPrintable(fill(chosen) + "\n---\n" + r.out));
    for (const QString &line : std::as_const(expected))
        QVERIFY2(r.out.contains(fill(line)), qPrintable(fill(line) + "\n---\n" + r.out));
    for (const QString &line : std::as_const(absent))
        QVERIFY2(!r.out.contains(line), qPrintable(line + "\n---\n" + r.out));
    // A program that refused its options never connected: the emulator waits for a first client.
    if (!refusedUpFront)
        QVERIFY2(!r.out.contains("emulator did not exit"), qPrintable(r.out));
}

void TestTargeting::recoveryCameraHasNoUpdatePath()
{
    // A camera in recovery mode offers HID only: it is found, then refused.
    const Run r = runAgainst("recovery", {"--update-firmware", m_firmware, "--device-name", "(recovery)"});
    QVERIFY2(r.code == 1, qPrintable(r.out));
    for (const char *line : {"Found device by name: Lumo K5 (Recovery)", "=== Starting Firmware Update ===",
                             "  Device:      Lumo K5 (Recovery)",
                             "Error: Device type not supported for firmware update"})
        QVERIFY2(r.out.contains(QLatin1String(line)), qPrintable(QString(line) + "\n---\n" + r.out));
    QVERIFY2(!r.out.contains("Could not find target device"), qPrintable(r.out));

    // Listed with its ids and caps, but of no type the update knows.
    const Run l = runAgainst("recovery", {"--list-devices"});
    QCOMPARE(l.code, 0);
    static const QRegularExpression recovery("Name:\\s+Lumo K5 \\(Recovery\\)\\n.*\\n.*Type:\\s+unknown\\n.*\\n.*\\n"
                                             ".*Caps:\\s+(fw_upgrade, )?hid\\n");
    QVERIFY2(recovery.match(l.out).hasMatch(), qPrintable(l.out));

    // The same device is no candidate for any type.
    const Run t = runAgainst("recovery", {"--update-firmware", m_firmware, "--device-type", "camera"});
    QVERIFY2(t.code == 1, qPrintable(t.out));
    QVERIFY2(t.out.contains("Found first camera device: Lumo K4"), qPrintable(t.out));
}

QTEST_GUILESS_MAIN(TestTargeting)
#include "test_targeting.moc"

// The headless commands as a user runs them: no display, exit codes, exact lines.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listDevicesWithoutDevices();
    void missingFirmwareFile();
    void helpListsEveryOption();
    void unknownOption();
    void unreachableBus();
    void consoleOnlyForHeadless_data();
    void consoleOnlyForHeadless();

private:
    struct Result {
        int code = -1;
        QString out;
    };
    Result run(const QStringList &args);
    QTemporaryDir m_home;
    QString m_zvx;
};

void TestCli::initTestCase()
{
    QVERIFY(m_home.isValid());
    m_zvx = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx";
    QVERIFY2(QFile::exists(m_zvx), qPrintable(m_zvx));
}

TestCli::Result TestCli::run(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Headless: no display at all, a private profile.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.remove("ZVX_VBUS");
    env.insert("HOME", m_home.path());
    env.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    env.insert("XDG_DATA_HOME", m_home.filePath("data"));
    env.insert("XDG_CACHE_HOME", m_home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", m_home.path());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(m_zvx, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

void TestCli::listDevicesWithoutDevices()
{
    const Result r = run({"--list-devices", "--vids", "ffff"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains("=== Connected Devices ==="), qPrintable(r.out));
    QVERIFY2(r.out.contains("No devices connected."), qPrintable(r.out));
}

void TestCli::missingFirmwareFile()
{
    const Result r = run({"--update-firmware", "/missing.bin", "--device-type", "camera"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.out.contains("Error: Firmware file not found: /missing.bin"), qPrintable(r.out));
    // No device lookup follows.
    QVERIFY2(!r.out.contains("device", Qt::CaseInsensitive), qPrintable(r.out));
}

void TestCli::helpListsEveryOption()
{
    const Result r = run({"--help"});
    QCOMPARE(r.code, 0);
    for (const char *option : {"--console", "--syslog", "--file <file>", "--term", "--exec <task>", "--minimized",
                               "--testmode", "--debug", "--vids <vids>", "--update-firmware <file>",
                               "--device-name <name>", "--device-id <id>", "--device-type <type>",
                               "--device-vidpid <vid:pid>", "--list-devices", "--vbus <path>", "--simulate"})
        QVERIFY2(r.out.contains(QLatin1String(option)), option);
}

void TestCli::unknownOption()
{
    const Result r = run({"--no-such-option"});
    QVERIFY(r.code != 0);
    QVERIFY2(r.out.contains("no-such-option"), qPrintable(r.out));
}

void TestCli::consoleOnlyForHeadless_data()
{
    QTest::addColumn<QStringList>("args");
    // Runs that end by themselves without a headless command, --debug logging from the start.
    QTest::newRow("--term") << QStringList{"--debug", "--console", "--term"};
    QTest::newRow("--exec") << QStringList{"--debug", "--console", "--exec", "no_such_task"};
}

void TestCli::consoleOnlyForHeadless()
{
    QFETCH(QStringList, args);
    const Result r = run(args);
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
}

void TestCli::unreachableBus()
{
    // A wrong bus path is an error, not an empty device list.
    for (const char *command : {"--list-devices", "--dump-interfaces"}) {
        const Result r = run({"--vbus", m_home.filePath("no-such.sock"), command});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Error: Cannot reach the virtual USB bus at"), qPrintable(r.out));
        QVERIFY2(!r.out.contains("No devices connected."), qPrintable(r.out));
    }
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"

// The headless listing as a user runs it: its lines reach standard error (with their source
// line), the fallback log file and, when asked, the system log, whatever the settings say.
#include "support/emulator.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestHeadlessConsole : public QObject {
    Q_OBJECT
private slots:
    void listDevicesReachesConsole_data();
    void listDevicesReachesConsole();
};

void TestHeadlessConsole::listDevicesReachesConsole_data()
{
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<QStringList>("extraArgs");
    // "Debug mode is ENABLED" is in the log (the headless commands always show "app_" lines).
    QTest::addColumn<bool>("debugLine");
    QTest::newRow("fresh profile") << QByteArray() << QStringList() << false;
    QTest::newRow("debug") << QByteArray() << QStringList{"--debug"} << true;
    QTest::newRow("application logging off, custom categories, debug")
        << QByteArray("[General]\nApplicationLogging=false\nSystemApplicationLogging=false\n"
                      "UseCustomCategories=true\nDebugCategories=hid\n")
        << QStringList{"--debug"} << true;
    QTest::newRow("syslog requested") << QByteArray() << QStringList{"--syslog"} << false;
}

void TestHeadlessConsole::listDevicesReachesConsole()
{
    QFETCH(QByteArray, store);
    QFETCH(QStringList, extraArgs);
    QFETCH(bool, debugLine);

    // An empty virtual bus: the listing says the same on any machine.
    Emulator emu;
    QVERIFY(emu.start());

    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    const QString config = profile.filePath("config");
    const QString runtime = profile.filePath("runtime");
    QVERIFY(QDir().mkpath(config + "/zorvi") && QDir().mkpath(runtime));
    // A runtime folder is the user's alone, or the program does not use it.
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (!store.isEmpty()) {
        QFile conf(config + "/zorvi/Zorvi Camera Controller.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(store);
    }

    const bool syslog = extraArgs.contains("--syslog");
    const QString syslogCapture = profile.filePath("syslog.txt");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CACHE_HOME", profile.filePath("cache"));
    env.insert("HOME", profile.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZVX_TIME_FACTOR", "0.1");
    env.remove("ZVX_VBUS");
    if (syslog) {
        env.insert("LD_PRELOAD", qEnvironmentVariable("ZVX_SYSLOG_PRELOAD"));
        env.insert("ZVX_SYSLOG_CAPTURE", syslogCapture);
    }

    QProcess zvx;
    zvx.setProcessEnvironment(env);
    zvx.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx",
              QStringList{"--list-devices", "--vbus", emu.socketPath()} + extraArgs);
    QVERIFY(zvx.waitForFinished(60000));
    QCOMPARE(zvx.exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromUtf8(zvx.readAllStandardError());
    QCOMPARE(zvx.exitCode(), 0);

    // The answer on standard output, plain; the log lines, with their prefix (category and the
    // source line they were logged from), on standard error.
    const QString out = QString::fromUtf8(zvx.readAllStandardOutput());
    QCOMPARE(out, QString("\n=== Connected Devices ===\n\nNo devices connected.\n"));
    const QString prefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[INF\]\[app_:\d+\]\[0x[0-9a-f]+\]: )";
    QVERIFY2(QRegularExpression(prefix + "Zorvi Camera Controller Version ").match(err).hasMatch(), qPrintable(err));
    QVERIFY2(!err.contains("No devices connected"), qPrintable(err));

    // The same lines land in the per-user fallback log, after the system information block.
    QFile log(runtime + "/zvx.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.startsWith("=== Application Information ==="));
    QVERIFY2(text.contains("]: No devices connected.\n"), qPrintable(text));
    QCOMPARE(text.contains("]: Debug mode is ENABLED\n"), debugLine);

    // --syslog sends them to the system log as well, as "[INF][app_:<line>]: <message>".
    QFile captured(syslogCapture);
    QCOMPARE(captured.exists(), syslog);
    if (syslog) {
        QVERIFY(captured.open(QIODevice::ReadOnly));
        const QString lines = QString::fromUtf8(captured.readAll());
        QVERIFY2(QRegularExpression(R"((^|\n)14 \[INF\]\[app_:\d+\]: No devices connected\.\n)").match(lines).hasMatch(),
                 qPrintable(lines));
    }
}

QTEST_GUILESS_MAIN(TestHeadlessConsole)
#include "test_headlessconsole.moc"

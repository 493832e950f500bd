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
    QTest::newRow("fresh profile") << QByteArray() << QStringList();
    QTest::newRow("application logging off, custom categories, debug")
        << QByteArray("[General]\nApplicationLogging=false\nSystemApplicationLogging=false\n"
                      "UseCustomCategories=true\nDebugCategories=hid\n")
        << QStringList{"--debug"};
    QTest::newRow("syslog requested") << QByteArray() << QStringList{"--syslog"};
}

void TestHeadlessConsole::listDevicesReachesConsole()
{
    QFETCH(QByteArray, store);
    QFETCH(QStringList, extraArgs);

    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    const QString config = profile.filePath("config");
    const QString runtime = profile.filePath("runtime");
    QVERIFY(QDir().mkpath(config + "/zorvi") && QDir().mkpath(runtime));
    if (!store.isEmpty()) {
        QFile conf(config + "/zorvi/Zorvi Camera Controller.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write(store);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("XDG_CACHE_HOME", profile.filePath("cache"));
    env.insert("HOME", profile.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZVX_TIME_FACTOR", "0.1");
    env.remove("ZVX_VBUS");

    QProcess zvx;
    zvx.setProcessEnvironment(env);
    zvx.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx", QStringList{"--list-devices"} + extraArgs);
    QVERIFY(zvx.waitForFinished(60000));
    QCOMPARE(zvx.exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromUtf8(zvx.readAllStandardError());
    QCOMPARE(zvx.exitCode(), 0);

    // The answer on standard output, plain; the log lines, with their prefix, on standard error.
    const QString out = QString::fromUtf8(zvx.readAllStandardOutput());
    QCOMPARE(out, QString("\n=== Connected Devices ===\n\nNo devices connected.\n"));
    const QString prefix = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[INF\]\[app_(:\d+)?\]\[0x[0-9a-f]+\]: )";
    QVERIFY2(QRegularExpression(prefix + "Zorvi Camera Controller Version ").match(err).hasMatch(), qPrintable(err));
    QVERIFY2(!err.contains("No devices connected"), qPrintable(err));

    // The same lines land in the per-user fallback log, after the system information block.
    QFile log(runtime + "/zvx.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.startsWith("=== Application Information ==="));
    QVERIFY2(text.contains("]: No devices connected.\n"), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestHeadlessConsole)
#include "test_headlessconsole.moc"

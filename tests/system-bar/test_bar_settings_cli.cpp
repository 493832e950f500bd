// `zvx --get-settings` / `--set-settings` against the emulator: the document on standard output
// with secrets redacted, a change read back, the failures with exit code 1, and no secret in any
// log line or log file at full debug logging.

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Runs the real zvx binary as a child process against one emulator started for the whole class.
// Every run shares one profile and the bar's state. Qt runs the slots in declaration order, so
// changes made by one test are visible to the next.
class TestBarSettingsCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void getSettingsRedactsSecrets();
    void setSettingsRoundTrip();
    void failures_data();
    void failures();
    void oversizedSettingsFile();
    void secretsStayOutOfLogs();

private:
    // exitCode stays -1 when zvx had to be killed for taking too long.
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QString err;
    };
    // loggingRules: QT_LOGGING_RULES for the run (they win over the program's own rules).
    Run zvx(const QStringList &args, const QString &loggingRules = "*.debug=false");

    QString m_bin;
    // Holds the socket, the shared home directory and every settings file the tests write.
    QTemporaryDir m_dir;
    QString m_sock;
    QProcess m_emu;
};

void TestBarSettingsCli::initTestCase()
{
    m_bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    QVERIFY(QFileInfo::exists(m_bin + "zvx") && QFileInfo::exists(m_bin + "zvx-devsim"));
    QVERIFY(m_dir.isValid());
    m_sock = m_dir.path() + "/vbus.sock";
    m_emu.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_emu.setStandardOutputFile(QProcess::nullDevice());
    // Started directly with a scene file rather than through Emulator, because the CLI needs only
    // the socket, not the control role.
    m_emu.start(m_bin + "zvx-devsim",
                {"--socket", m_sock, "--scene",
                 qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tests/system-bar/scene-cli.json"});
    QVERIFY(m_emu.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_sock), 20000);
    // Past the bar's boot window (15 s, scaled), so that it answers schema 1.1.0 at once.
    QTest::qWait(int(15000 * qEnvironmentVariable("ZVX_TIME_FACTOR", "1").toDouble()) + 300);
}

void TestBarSettingsCli::cleanupTestCase()
{
    m_emu.terminate();
    m_emu.waitForFinished(3000);
}

TestBarSettingsCli::Run TestBarSettingsCli::zvx(const QStringList &args, const QString &loggingRules)
{
    // A private profile: zvx runs once per user.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The same home is used by every run, so a log file or profile left by one run is seen by the
    // next and scanned by secretsStayOutOfLogs.
    const QString home = m_dir.path() + "/home";
    QDir().mkpath(home + "/run");
    // The runtime directory is made owner-only, as the XDG base directory rules require.
    QFile::setPermissions(home + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    // Temporary files land under home too, so the recursive scan in secretsStayOutOfLogs covers
    // them.
    env.insert("TMPDIR", home + "/tmp");
    QDir().mkpath(home + "/tmp");
    env.insert("QT_LOGGING_RULES", loggingRules);
    QProcess p;
    p.setProcessEnvironment(env);
    // The socket argument comes first, and each test's own arguments follow it.
    p.start(m_bin + "zvx", QStringList{"--vbus", m_sock} + args);
    Run r;
    // Allows 60 seconds. After a kill, out stays empty and err holds the message, so every check
    // of the run fails with that text.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        r.err = "zvx did not finish";
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

void TestBarSettingsCli::getSettingsRedactsSecrets()
{
    const Run r = zvx({"--get-settings", "--device-type", "bar"});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(r.out, &error).object();
    // A parse error here means something other than the document, such as a log line, reached
    // standard output.
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(r.out)); // nothing but the document
    QCOMPARE(doc.value("device").toObject().value("info").toObject().value("ser").toString(), "ST3B0042");
    QCOMPARE(doc.value("control").toObject().value("password").toString(), "[REDACTED]");
    QCOMPARE(doc.value("network").toObject().value("auth_password").toString(), "[REDACTED]");
    // The clear secrets must appear on neither stream, not even in log text on standard error.
    for (const QString &text : {QString::fromUtf8(r.out), r.err}) {
        QVERIFY(!text.contains("ctl-pass-4711"));
        QVERIFY(!text.contains("radius-pass-0815"));
    }

    // The same bar is chosen by its device id here rather than by type.
    const Run shown = zvx({"--get-settings", "--show-secrets", "--device-id", "40634478_3.2"});
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.err));
    const QJsonObject clear = QJsonDocument::fromJson(shown.out).object();
    QCOMPARE(clear.value("control").toObject().value("password").toString(), "ctl-pass-4711");
}

void TestBarSettingsCli::setSettingsRoundTrip()
{
    // An edited --get-settings output: the redacted password must not be written back.
    const QString file = m_dir.path() + "/change.json";
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"network": {"hostname": "board-room-7"}, "control": {"password": "[REDACTED]", "enabled": false}})");
    f.close();
    // Chosen by name this time. The output line checked below must name the same id that 817
    // selected.
    const Run set = zvx({"--set-settings", file, "--device-name", "sonra"});
    QVERIFY2(set.exitCode == 0, qPrintable(set.err));
    QVERIFY2(set.out.startsWith("Settings applied to 40634478_3.2:\n"), set.out.constData());
    // The placeholder is reported on standard error and left out of what is sent.
    QVERIFY(set.err.contains("Skipping redacted member: control.password"));

    // Read back with secrets shown. An unchanged password proves the placeholder was not written.
    const Run get = zvx({"--get-settings", "--show-secrets", "--device-type", "bar"});
    QVERIFY2(get.exitCode == 0, qPrintable(get.err));
    const QJsonObject doc = QJsonDocument::fromJson(get.out).object();
    QCOMPARE(doc.value("network").toObject().value("hostname").toString(), "board-room-7");
    // The default of true makes a missing key fail the comparison.
    QCOMPARE(doc.value("control").toObject().value("enabled").toBool(true), false);
    QCOMPARE(doc.value("control").toObject().value("password").toString(), "ctl-pass-4711");
}

void TestBarSettingsCli::failures_data()
{
    // Each row writes content to a file and runs --set-settings on it with the row's target
    // arguments. It expects exit code 1, the message on standard error and nothing on standard
    // output.
    QTest::addColumn<QString>("content"); // settings file content; empty = no file
    QTest::addColumn<QStringList>("target");
    QTest::addColumn<QString>("message");

    const QStringList bar{"--device-type", "bar"};
    // No file is written, so zvx is handed a path that does not exist.
    QTest::newRow("missing file") << QString() << bar << "Error: Cannot read settings file:";
    // A FIFO would hold the reader in open() for good, deaf to signals.
    QTest::newRow("FIFO") << "<fifo>" << bar << "pipe.json: not a regular file";
    QTest::newRow("bad JSON") << "{\"network\": " << bar << "Error: Settings file is not valid JSON:";
    QTest::newRow("not an object") << "[1, 2]" << bar << "Error: Settings file must hold a JSON object";
    QTest::newRow("not a bar") << "{\"network\": {\"dhcp\": true}}" << QStringList{"--device-type", "camera"}
                               << "Error: Target device is not a bar:";
    QTest::newRow("no such device") << "{\"network\": {\"dhcp\": true}}" << QStringList{"--device-name", "nowhere"}
                                    << "Error: No device found matching name:";
    // A section of the wrong type is refused before it is sent.
    QTest::newRow("wrong type") << "{\"network\": 5}" << bar << "Error: Members of the wrong type: network (an object expected)";
    // The misspelt member sits beside a valid one, so the row also shows that a partly valid file
    // is refused as a whole.
    QTest::newRow("misspelt member") << "{\"network\": {\"hostnmae\": \"x\", \"dhcp\": false}}" << bar
                                     << "Error: The bar has no member network.hostnmae. Nothing was changed.";
}

void TestBarSettingsCli::failures()
{
    QFETCH(QString, content);
    QFETCH(QStringList, target);
    QFETCH(QString, message);
    QString file = m_dir.path() + "/absent.json";
    // Any other non-empty content goes to bad.json. An empty value keeps the absent path.
    if (content == "<fifo>") {
        file = m_dir.path() + "/pipe.json";
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (!content.isEmpty()) {
        file = m_dir.path() + "/bad.json";
        QFile f(file);
        // Truncate matters because bad.json is reused by every row, and a shorter row would
        // otherwise keep the tail of a longer one.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content.toUtf8());
    }
    const Run r = zvx(QStringList{"--set-settings", file} + target);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    // Nothing reached the bar: the valid member beside the misspelt one is not applied either.
    if (QTest::currentDataTag() == QLatin1String("misspelt member")) {
        const Run get = zvx({"--get-settings", "--device-type", "bar"});
        const QJsonObject network = QJsonDocument::fromJson(get.out).object().value("network").toObject();
        QVERIFY(!network.contains("hostnmae"));
        // The row asked for false. Reading true, with false as the default for a missing key,
        // shows the bar kept its value.
        QCOMPARE(network.value("dhcp").toBool(false), true);
    }
}

void TestBarSettingsCli::oversizedSettingsFile()
{
    // A device as the file would never end: it is no settings file. A regular file past the
    // bound is refused once the bound is read.
    const QString big = m_dir.path() + "/big.json";
    QFile f(big);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 2 << 20 is 2097152 bytes, twice the 1048576-byte bound named in the expected message.
    QVERIFY(f.resize(2 << 20));
    f.close();
    // /dev/zero is refused by its file type before anything is read. big.json is refused by its
    // size.
    const QList<QPair<QString, QString>> cases{{"/dev/zero", "Error: Cannot read settings file: /dev/zero: not a regular file"},
                                               {big, "big.json: larger than 1048576 bytes"}};
    for (const auto &[file, said] : cases) {
        const Run r = zvx({"--set-settings", file, "--device-type", "bar"});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(said), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
    }
}

void TestBarSettingsCli::secretsStayOutOfLogs()
{
    // Every category at debug level, the console and a log file; the secrets on the bar and the
    // ones sent to it must not appear in any line or in any file the runs leave.
    const QString rules = "*.debug=true\nqt.*.debug=false";
    // The log file is placed under home so the directory scan below reads it.
    const QString logFile = m_dir.path() + "/home/debug.log";
    const QStringList debug{"--debug", "--file", logFile, "--device-type", "bar"};
    // The first two are the bar's secrets from the start. The last two are sent by secrets.json.
    const QStringList secrets{"ctl-pass-4711", "radius-pass-0815", "host-pass-3141", "radius-host-2718"};

    const QString file = m_dir.path() + "/secrets.json";
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"control": {"password": "host-pass-3141"}, "network": {"auth_mode": "peap", "auth_password": "radius-host-2718"}})");
    f.close();
    QFile restore(m_dir.path() + "/restore.json");
    QVERIFY(restore.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Writes the original secrets back, so the bar ends as it began for any later run.
    restore.write(R"({"control": {"password": "ctl-pass-4711"}, "network": {"auth_password": "radius-pass-0815"}})");
    restore.close();

    QList<Run> runs;
    // The order is: read redacted, read clear, set new secrets, read them clear, then restore.
    // Each secret passes through both reads and writes.
    runs << zvx(QStringList{"--get-settings"} + debug, rules);
    runs << zvx(QStringList{"--get-settings", "--show-secrets"} + debug, rules);
    runs << zvx(QStringList{"--set-settings", file} + debug, rules);
    runs << zvx(QStringList{"--get-settings", "--show-secrets"} + debug, rules);
    runs << zvx(QStringList{"--set-settings", restore.fileName()} + debug, rules);
    for (const Run &r : std::as_const(runs))
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // The runs did what they were asked: the secrets went through them.
    QVERIFY(runs[1].out.contains("ctl-pass-4711"));
    QVERIFY(runs[3].out.contains("host-pass-3141") && runs[3].out.contains("radius-host-2718"));
    // More than 50 lines on standard error shows the debug rules took effect.
    QVERIFY2(runs[0].err.count('\n') > 50, qPrintable(runs[0].err)); // debug lines were written

    QStringList texts;
    for (const Run &r : std::as_const(runs))
        texts << r.err;
    // Hidden files and every subdirectory are included: config, data, cache, tmp, run and the log
    // file.
    QDirIterator it(m_dir.path() + "/home", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int logFiles = 0;
    while (it.hasNext()) {
        QFile log(it.next());
        if (log.open(QIODevice::ReadOnly)) {
            texts << QString::fromUtf8(log.readAll());
            logFiles += log.fileName().endsWith(".log") ? 1 : 0;
        }
    }
    QVERIFY(QFileInfo(logFile).size() > 0);
    QVERIFY(logFiles >= 1);
    for (const QString &secret : secrets) {
        const QByteArray raw = secret.toLatin1();
        // Besides the plain text, it looks for hex with and without spaces and the first 8 base64
        // characters. Those 8 characters encode the first 6 bytes, so they match however the
        // encoding continues.
        const QStringList forms{secret, QString::fromLatin1(raw.toHex()), QString::fromLatin1(raw.toHex(' ')),
                                QString::fromLatin1(raw.toBase64()).left(8)};
        for (const QString &text : std::as_const(texts))
            for (const QString &form : forms) {
                // Case-insensitive, so upper-case hex is caught too.
                const qsizetype at = text.indexOf(form, 0, Qt::CaseInsensitive);
                // On failure, shows up to 300 characters around the match, starting 150 before it,
                // clamped at 0.
                QVERIFY2(at < 0, qPrintable(QString("%1 in: %2").arg(form, text.mid(qMax(0, at - 150), 300))));
            }
    }
}

// Runs under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBarSettingsCli)
#include "test_bar_settings_cli.moc"

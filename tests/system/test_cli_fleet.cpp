// zvx as a script across many rooms runs it, on the emulator's 24-device "fleet" scene: a
// command talks to the device it addresses and to no other, a bar's settings schema is probed
// once per firmware, and two runs at one device are serialised by the device lock.

#include "support/emulator.h"

#include "zorvimd/devicelock.h"

#include <csignal>
#include <sys/stat.h>

namespace {
const QStringList kFleet = [] {
    QStringList ids;
    for (int i = 1; i <= 12; ++i)
        ids << QStringLiteral("k4_%1").arg(i, 2, 10, QLatin1Char('0'));
    for (int i = 1; i <= 4; ++i)
        ids << QStringLiteral("t3audio_%1").arg(i) << QStringLiteral("t3cam_%1").arg(i) << QStringLiteral("t1_%1").arg(i);
    return ids;
}();

// What the emulated device was asked: camera frames, or a bar's byte commands, settings
// requests and refusals.
int requestsTo(const QJsonObject &state)
{
    if (state.contains("commands"))
        return state.value("commands").toInt();
    int n = 0;
    const QJsonObject counters = state.value("counters").toObject();
    for (const char *key : {"byte_commands", "get", "set", "nacks_sent", "boot_nacks"})
        n += counters.value(key).toInt();
    return n;
}

QJsonObject fleetEntry(const QString &id)
{
    QFile file(qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tools/devsim/scenes/fleet.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QJsonValue &d : QJsonDocument::fromJson(file.readAll()).object().value("devices").toArray())
        if (d.toObject().value("id").toString() == id)
            return d.toObject();
    return {};
}
} // namespace

class TestCliFleet : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void touchesOnlyItsDevice_data();
    void touchesOnlyItsDevice();
    void schemaProbedOncePerFirmware();
    void secondRunAtOneDeviceIsBusy();
    void logFileCollectsRuns();

private:
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QString err;
    };
    void startZvx(QProcess &p, const QStringList &args, const QStringList &env = {});
    static Run finish(QProcess &p);
    Run zvx(const QStringList &args);
    QString cacheFile() const { return m_dir->filePath("cache/Zorvi Camera Controller/bar-schemas.json"); }
    // The T1's refused schema requests so far: each new probe adds one.
    int refusals(const QString &id) { return emu->state(id).value("counters").toObject().value("nacks_sent").toInt(); }

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCliFleet::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    for (const char *sub : {"home", "config", "runtime", "data", "cache", "locks"})
        QDir(m_dir->path()).mkpath(sub);
    QFile::setPermissions(m_dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start({"--scene", "fleet"}));
}

void TestCliFleet::cleanup()
{
    emu.reset();
    m_dir.reset();
}

void TestCliFleet::startZvx(QProcess &p, const QStringList &args, const QStringList &extraEnv)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", qEnvironmentVariable("ZVX_TEST_LOG_RULES", "*.debug=false"));
    env.insert("HOME", m_dir->filePath("home"));
    env.insert("XDG_CONFIG_HOME", m_dir->filePath("config"));
    env.insert("XDG_RUNTIME_DIR", m_dir->filePath("runtime"));
    env.insert("XDG_DATA_HOME", m_dir->filePath("data"));
    env.insert("XDG_CACHE_HOME", m_dir->filePath("cache"));
    env.insert("ZVX_LOCK_DIR", m_dir->filePath("locks"));
    env.remove("ZVX_VBUS");
    for (const QString &kv : extraEnv)
        env.insert(kv.section('=', 0, 0), kv.section('=', 1));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx", QStringList{"--vbus", emu->socketPath()} + args);
}

TestCliFleet::Run TestCliFleet::finish(QProcess &p)
{
    Run r;
    if (!p.waitForFinished(90000) || p.exitStatus() != QProcess::NormalExit) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TestCliFleet::Run TestCliFleet::zvx(const QStringList &args)
{
    QProcess p;
    startZvx(p, args);
    return finish(p);
}

void TestCliFleet::touchesOnlyItsDevice_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("touched"); // the emulated devices asked anything; empty: all

    QTest::newRow("camera by serial") << QStringList{"--get-controls", "--device-serial", "LK4F0003"} << QStringList{"k4_03"};
    QTest::newRow("write by serial") << QStringList{"--set-control", "uvc.brightness=90", "--device-serial", "LK4F0007"}
                                     << QStringList{"k4_07"};
    // A video bar is one device of two halves: both are read, no other.
    QTest::newRow("video bar's camera") << QStringList{"--get-control", "ePtzMaxZoom", "--device-serial", "ST3F0002"}
                                        << QStringList{"t3audio_2", "t3cam_2"};
    QTest::newRow("bar settings") << QStringList{"--get-settings", "--device-serial", "ST1F0003"} << QStringList{"t1_3"};
    QTest::newRow("no such serial") << QStringList{"--get-controls", "--device-serial", "NOPE"} << QStringList{"-"};
    // Untargeted: a read takes the first camera in natural order of ids (the video bar on port 3,
    // before the K4 on port 11), a write that could mean 16 is refused unread.
    QTest::newRow("first camera") << QStringList{"--get-control", "ePtzMaxZoom"} << QStringList{"t3audio_1", "t3cam_1"};
    QTest::newRow("ambiguous write") << QStringList{"--set-control", "uvc.brightness=90"} << QStringList{"-"};
    // The listing still reads every device's firmware.
    QTest::newRow("listing") << QStringList{"--list-devices", "--json"} << QStringList{};
}

void TestCliFleet::touchesOnlyItsDevice()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, touched);
    const Run r = zvx(args);
    QVERIFY2(r.exitCode == (touched == QStringList{"-"} ? 1 : 0), qPrintable(r.err));
    if (touched.isEmpty())
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 20);
    for (const QString &id : kFleet) {
        const int asked = requestsTo(emu->state(id));
        if (touched.isEmpty() || touched.contains(id))
            QVERIFY2(asked > 0, qPrintable(id));
        else
            QVERIFY2(asked == 0, qPrintable(QStringLiteral("%1 was asked %2 times").arg(id).arg(asked)));
    }
}

void TestCliFleet::schemaProbedOncePerFirmware()
{
    // The fleet's T1s know schema 1.0.0 only: the first run finds that out by being refused.
    const QStringList get{"--get-settings", "--device-serial", "ST1F0001"};
    Run r = zvx(get);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(QJsonDocument::fromJson(r.out).isObject());
    int probes = refusals("t1_1");
    QVERIFY(probes > 0);
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(cacheFile()).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    auto entry = [this] {
        QFile f(cacheFile());
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object().value("bars").toObject().value("ST1F0001").toObject()
                                           : QJsonObject();
    };
    QCOMPARE(entry(), (QJsonObject{{"firmware", "1.6.4"}, {"schema", "1.0.0"}}));

    // Again: not one probe (a probe starts with 1.1.0, which this bar refuses), the settings
    // still come.
    const int gets = emu->state("t1_1").value("counters").toObject().value("get").toInt();
    r = zvx(get);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(QJsonDocument::fromJson(r.out).isObject());
    QCOMPARE(refusals("t1_1"), probes);
    QVERIFY(emu->state("t1_1").value("counters").toObject().value("get").toInt() > gets);

    // New firmware: the entry is dropped and the schema probed again.
    QJsonObject updated = fleetEntry("t1_1");
    updated.insert("fw_version", "1.6.5");
    QVERIFY(emu->unplug("t1_1"));
    QVERIFY(emu->plug(updated));
    r = zvx(get);
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY(refusals("t1_1") > 0); // a new model: its counters start again
    QCOMPARE(entry(), (QJsonObject{{"firmware", "1.6.5"}, {"schema", "1.0.0"}}));

    // A file that is not ours to trust counts as no entry: the bar is probed, the settings come.
    const QString elsewhere = m_dir->filePath("elsewhere.json");
    const QByteArray valid = R"({"format": 1, "bars": {"ST1F0001": {"firmware": "1.6.5", "schema": "1.1.0"}}})";
    struct Case {
        const char *name;
        std::function<bool()> prepare;
    };
    const QList<Case> cases{
        {"truncated", [&] { QFile f(cacheFile()); return f.open(QIODevice::WriteOnly) && f.write(valid.left(40)) == 40; }},
        {"unknown schema", [&] {
             QFile f(cacheFile());
             return f.open(QIODevice::WriteOnly) && f.write(QByteArray(valid).replace("1.1.0", "7.0")) > 0;
         }},
        {"link", [&] {
             QFile f(elsewhere);
             return f.open(QIODevice::WriteOnly) && f.write(valid) == valid.size() && QFile::remove(cacheFile())
                 && QFile::link(elsewhere, cacheFile());
         }},
    };
    for (const Case &c : cases) {
        QVERIFY2(c.prepare(), c.name);
        probes = refusals("t1_1");
        r = zvx(get);
        QVERIFY2(r.exitCode == 0, qPrintable(c.name + (": " + r.err)));
        QVERIFY2(QJsonDocument::fromJson(r.out).isObject(), c.name);
        QVERIFY2(refusals("t1_1") > probes, c.name);
    }
    // The link was neither followed nor written through.
    QVERIFY(QFileInfo(cacheFile()).isSymLink());
    QFile target(elsewhere);
    QVERIFY(target.open(QIODevice::ReadOnly));
    QCOMPARE(target.readAll(), valid);
}

void TestCliFleet::secondRunAtOneDeviceIsBusy()
{
    // The first run reads a T1's settings at the real time scale: its schema probes hold the
    // bar's lock for some fifteen seconds.
    QProcess first;
    startZvx(first, {"--get-settings", "--json", "--device-serial", "ST1F0004"}, {"ZVX_TIME_FACTOR=1"});
    QVERIFY(first.waitForStarted());
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(m_dir->filePath("locks")));
    QElapsedTimer t;
    t.start();
    bool held = false;
    while (!held && t.elapsed() < 60000 && first.state() == QProcess::Running) {
        // Taken, the probe lets go at once: the first run tries again within 100 ms.
        // The serial as the device reports it: the key a firmware update of it takes too.
        held = zmd::DeviceLock().acquire("ST1F0004", 0) == zmd::DeviceLock::Result::Busy;
        if (!held)
            QTest::qWait(10);
    }
    if (!held)
        QFAIL(qPrintable("the first run never took the device's lock: " + finish(first).err));
    const pid_t firstPid = pid_t(first.processId());
    QVERIFY(firstPid > 0);
    ::kill(firstPid, SIGSTOP); // it keeps the lock until it goes on

    const QString file = m_dir->filePath("s.json");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"network": {"hostname": "room-9"}})");
    f.close();
    const Run second = zvx({"--set-settings", file, "--json", "--wait", "1", "--device-serial", "ST1F0004"});
    ::kill(firstPid, SIGTERM);
    ::kill(firstPid, SIGCONT);
    QCOMPARE(second.exitCode, 1);
    const QJsonObject answer = QJsonDocument::fromJson(second.out).object();
    QCOMPARE(answer.value("code").toString(), "busy");
    QVERIFY2(answer.value("error").toString().contains(QString::number(firstPid)), second.out.constData());
    QCOMPARE(second.err.count("Error: "), 1);
    QCOMPARE(emu->state("t1_4").value("counters").toObject().value("set").toInt(), 0);

    // Stopped by a signal, the first run says so and ends with 128 + its number; a detection
    // cut short keeps nothing.
    const Run stopped = finish(first);
    QCOMPARE(stopped.exitCode, 128 + SIGTERM);
    QCOMPARE(QJsonDocument::fromJson(stopped.out).object().value("code").toString(), "interrupted");
    QVERIFY(!QFileInfo::exists(cacheFile()));
}

void TestCliFleet::logFileCollectsRuns()
{
    // A script's runs add to one log; standard output keeps only the answers.
    const QString log = m_dir->filePath("logs/rooms.log");
    for (int run = 0; run < 2; ++run) {
        const Run r = zvx({"-q", "-f", log, "--get-control", "ePtzMaxZoom", "--device-serial", "LK4F0002"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QByteArray("4\n"));
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
    }
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QCOMPARE(text.count("=== Application Information ==="), 2);
    QCOMPARE(text.count("Found device by serial: LK4F0002"), 2);
}

QTEST_GUILESS_MAIN(TestCliFleet)
#include "test_cli_fleet.moc"

// Schema detection decisions (probe order, boot window, fall-back) and the restart wait
// (no lost wake-up, no early end on a stray one).

#include "devices/bar/barschema.h"
#include "devices/bar/schemacache.h"

#include <QElapsedTimer>
#include <QtTest>

#include <climits>
#include <thread>

using zmd::bar::RestartWait;
using zmd::bar::SchemaTestResult;

// Registers the enum so it can be a QTest data column.
Q_DECLARE_METATYPE(SchemaTestResult)

namespace {

// Scripted bar: answers to the "1.1.0" probes in order (the last one repeats), one answer to
// "1.0.0"; the age grows with every pause.
struct ScriptedBar {
    // Answers to the 1.1.0 probes in order. Past the end of the list the last answer repeats, and
    // an empty list gives NoResponse, because qMin(n, -1) is -1 and value(-1) falls back to the
    // default.
    QList<SchemaTestResult> answers110;
    SchemaTestResult answer100 = SchemaTestResult::Supported;
    // Milliseconds returned by ageMs; each pause adds its length, so the boot window closes as the
    // probes go on.
    qint64 age = 0;
    // Each successful pause decrements it; at 0, pause returns false, which detection takes as the
    // device going away.
    int pausesLeft = -1; // < 0: unlimited
    QStringList probes;
    int pauses = 0;

    // The hooks capture this, so the ScriptedBar must outlive the detection run that uses them.
    zmd::bar::SchemaDetectionHooks hooks()
    {
        zmd::bar::SchemaDetectionHooks h;
        h.probe = [this](const QString &v) {
            probes << v;
            if (v == QLatin1String("1.0.0"))
                return answer100;
            // The probe was already appended, so n is the zero-based index of this 1.1.0 probe;
            // the third probe gives n = 2.
            const int n = int(probes.count(QStringLiteral("1.1.0"))) - 1;
            return answers110.value(qMin(n, int(answers110.size()) - 1), SchemaTestResult::NoResponse);
        };
        h.ageMs = [this] { return age; };
        h.pause = [this](int ms) {
            if (pausesLeft == 0)
                return false;
            if (pausesLeft > 0)
                --pausesLeft;
            ++pauses;
            age += ms;
            return true;
        };
        h.bootWindowMs = 15000;
        h.retryPauseMs = 1000;
        h.deviceId = QStringLiteral("3f5b:4074-1_3");
        return h;
    }
};

} // namespace

class TestBarSettingsLogic : public QObject {
    Q_OBJECT
private slots:
    void detection_data();
    void detection();
    void detectionStopsWhenDeviceGoes();

    void ucProfileRestartRule_data();
    void ucProfileRestartRule();

    void restartSeenBeforeWaitIsNotLost();
    void strayWakeUpsDoNotEndTheWait_data();
    void strayWakeUpsDoNotEndTheWait();
    void restartFromAnotherThread();
    void cancelEndsTheWait();

    void schemaCacheKeepsOneEntryPerBar();
};

void TestBarSettingsLogic::detection_data()
{
    QTest::addColumn<QList<SchemaTestResult>>("answers110");
    QTest::addColumn<SchemaTestResult>("answer100");
    QTest::addColumn<qint64>("startAge");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("probes110");
    QTest::addColumn<bool>("probed100");
    QTest::addColumn<bool>("confirmed"); // the bar answered for the result: worth keeping

    using R = SchemaTestResult;
    QTest::newRow("resp at once") << QList<R>{R::Supported} << R::Supported << qint64(0) << "1.1.0" << 1 << false << true;
    QTest::newRow("boot-window nacks, then resp")
        << QList<R>{R::NotSupported, R::NotSupported, R::NotSupported, R::Supported} << R::Supported << qint64(0)
        << "1.1.0" << 4 << false << true;
    // Starting at 20 s the boot window is already closed; two silent probes are retried and the
    // third answers.
    QTest::newRow("no answer twice, then resp") << QList<R>{R::NoResponse, R::NoResponse, R::Supported}
                                                << R::Supported << qint64(20000) << "1.1.0" << 3 << false << true;
    // At exactly 15000 ms the window is over, so the first nack is final and 1.0.0 is probed.
    QTest::newRow("nack after the boot window falls back at once")
        << QList<R>{R::NotSupported} << R::Supported << qint64(15000) << "1.0.0" << 1 << true << true;
    // Ages 10 s .. 15 s: five nacks inside the window, the sixth is final.
    QTest::newRow("nacks until the window closes")
        << QList<R>{R::NotSupported} << R::Supported << qint64(10000) << "1.0.0" << 6 << true << true;
    // Nine silent 1.1.0 probes, then the 1.0.0 probe, also silent: the fallback is returned but
    // not confirmed.
    QTest::newRow("never answers: nine probes, then 1.0.0")
        << QList<R>{R::NoResponse} << R::NoResponse << qint64(0) << "1.0.0" << 9 << true << false;
    // Ages 0 .. 14 s: fifteen nacks inside the window use up no attempt; the one at 15 s is final.
    QTest::newRow("only 1.0.0 known, young bar: nacks until the window closes")
        << QList<R>{R::NotSupported} << R::Supported << qint64(0) << "1.0.0" << 16 << true << true;
    // Twelve nacks at ages 0 to 11 s fall inside the window and use up no attempt, so the
    // thirteenth probe at 12 s still gets resp.
    QTest::newRow("boot-window nacks longer than nine probes, then resp")
        << QList<R>{R::NotSupported, R::NotSupported, R::NotSupported, R::NotSupported, R::NotSupported,
                    R::NotSupported, R::NotSupported, R::NotSupported, R::NotSupported, R::NotSupported,
                    R::NotSupported, R::NotSupported, R::Supported}
        << R::Supported << qint64(0) << "1.1.0" << 13 << false << true;
    // Nacks at 0 and 1 s are not counted; silence from 2 s on uses up nine attempts, which gives
    // 11 probes in all.
    QTest::newRow("boot-window nacks, then silence: nine counted probes")
        << QList<R>{R::NotSupported, R::NotSupported, R::NoResponse} << R::Supported << qint64(0) << "1.0.0" << 11
        << true << false;
}

void TestBarSettingsLogic::detection()
{
    QFETCH(QList<SchemaTestResult>, answers110);
    QFETCH(SchemaTestResult, answer100);
    QFETCH(qint64, startAge);
    QFETCH(QString, version);
    QFETCH(int, probes110);
    QFETCH(bool, probed100);
    QFETCH(bool, confirmed);

    ScriptedBar bar;
    bar.answers110 = answers110;
    bar.answer100 = answer100;
    bar.age = startAge;
    // Starts answered at the opposite of the expected value, so the comparison proves detectSchema
    // wrote it.
    bool answered = !confirmed;
    QCOMPARE(zmd::bar::detectSchema(bar.hooks(), &answered), version);
    QCOMPARE(answered, confirmed);
    QCOMPARE(int(bar.probes.count(QStringLiteral("1.1.0"))), probes110);
    QCOMPARE(bar.probes.contains(QStringLiteral("1.0.0")), probed100);
    // 1.0.0 is probed once, after every 1.1.0 probe; a pause precedes every probe but the first.
    if (probed100)
        QCOMPARE(bar.probes.last(), QStringLiteral("1.0.0"));
    QCOMPARE(int(bar.probes.count(QStringLiteral("1.0.0"))), probed100 ? 1 : 0);
    // The number of pauses equals the number of 1.1.0 probes minus one.
    QCOMPARE(bar.pauses, probes110 - 1);
}

// Two pauses are granted and the third is refused, so detection stops after three 1.1.0 probes and
// returns an empty string without probing 1.0.0.
void TestBarSettingsLogic::detectionStopsWhenDeviceGoes()
{
    ScriptedBar bar;
    bar.answers110 = {SchemaTestResult::NoResponse};
    bar.pausesLeft = 2;
    QCOMPARE(zmd::bar::detectSchema(bar.hooks()), QString());
    QCOMPARE(bar.probes, (QStringList{"1.1.0", "1.1.0", "1.1.0"}));
}

void TestBarSettingsLogic::ucProfileRestartRule_data()
{
    QTest::addColumn<int>("newProfile");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("autoUpdate");
    QTest::addColumn<bool>("restarts");
    // Profiles outside 0 to 3 never need a restart.
    QTest::newRow("negative") << -1 << 0 << 1 << false;
    QTest::newRow("4 is out of range") << 4 << 0 << 1 << false;
    QTest::newRow("unchanged") << 2 << 2 << 0 << false;
    QTest::newRow("to 3") << 3 << 1 << 1 << true;
    QTest::newRow("from 3") << 1 << 3 << 1 << true;
    QTest::newRow("0 to 1") << 1 << 0 << 1 << true;
    QTest::newRow("2 to 0") << 0 << 2 << 1 << true;
    QTest::newRow("1 to 2, auto-update on") << 2 << 1 << 1 << false;
    QTest::newRow("1 to 2, auto-update off") << 2 << 1 << 0 << true;
    // INT_MIN stands for an unknown auto-update state and is treated like auto-update off.
    QTest::newRow("1 to 2, auto-update unknown") << 2 << 1 << INT_MIN << true;
    QTest::newRow("2 to 1") << 1 << 2 << 0 << false;
}

void TestBarSettingsLogic::ucProfileRestartRule()
{
    QFETCH(int, newProfile);
    QFETCH(int, current);
    QFETCH(int, autoUpdate);
    QFETCH(bool, restarts);
    QCOMPARE(zmd::bar::ucProfileChangeNeedsRestart(newProfile, current, autoUpdate), restarts);
}

// The lock and unlock arrive after arm but before wait; wait must still see the restart and return
// long before its 5 s limit.
void TestBarSettingsLogic::restartSeenBeforeWaitIsNotLost()
{
    RestartWait wait;
    wait.arm();
    // The camera goes and comes back before the command's caller starts waiting.
    wait.deviceLocked();
    wait.deviceUnlocked(0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(wait.wait(5000), RestartWait::Result::Restarted);
    QVERIFY(t.elapsed() < 1000);
}

void TestBarSettingsLogic::strayWakeUpsDoNotEndTheWait_data()
{
    QTest::addColumn<int>("scenario");
    QTest::newRow("release without the camera going away") << 0;
    // deviceUnlocked(1) stands for a release while another lock is still held.
    QTest::newRow("release with another lock still held") << 1;
    QTest::newRow("events before arm belong to an earlier restart") << 2;
}

void TestBarSettingsLogic::strayWakeUpsDoNotEndTheWait()
{
    QFETCH(int, scenario);
    RestartWait wait;
    switch (scenario) {
    case 0:
        wait.arm();
        wait.deviceUnlocked(0);
        break;
    case 1:
        wait.arm();
        wait.deviceLocked();
        wait.deviceUnlocked(1);
        break;
    case 2:
        wait.deviceLocked();
        wait.deviceUnlocked(0);
        wait.arm();
        break;
    }
    // None of the three sequences is a complete restart after arm, so each wait runs its full 150
    // ms.
    QCOMPARE(wait.wait(150), RestartWait::Result::TimedOut);
}

// The stray release at 50 ms must not end the wait; only the release after the lock at 100 ms
// does, so at least 100 ms pass. A wait ended by the stray release would end near 50 ms.
void TestBarSettingsLogic::restartFromAnotherThread()
{
    RestartWait wait;
    wait.arm();
    std::thread gui([&wait] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wait.deviceUnlocked(0); // stray: nothing went away yet
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wait.deviceLocked();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wait.deviceUnlocked(0);
    });
    QElapsedTimer t;
    t.start();
    const RestartWait::Result r = wait.wait(5000);
    const qint64 elapsed = t.elapsed();
    gui.join();
    QCOMPARE(r, RestartWait::Result::Restarted);
    QVERIFY2(elapsed >= 100, qPrintable(QString::number(elapsed)));
}

// cancel from another thread ends the wait; a later arm does not clear it, so the second wait also
// reports Cancelled.
void TestBarSettingsLogic::cancelEndsTheWait()
{
    RestartWait wait;
    wait.arm();
    std::thread destroyer([&wait] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wait.cancel();
    });
    QCOMPARE(wait.wait(10000), RestartWait::Result::Cancelled);
    destroyer.join();
    wait.arm();
    QCOMPARE(wait.wait(10000), RestartWait::Result::Cancelled);
}

QTEST_GUILESS_MAIN(TestBarSettingsLogic)
void TestBarSettingsLogic::schemaCacheKeepsOneEntryPerBar()
{
    using zmd::bar::SchemaCache;
    // The cache path points into a "cache" subdirectory that does not exist yet; the stores below
    // must still succeed. QTemporaryDir removes everything at the end.
    QTemporaryDir dir;
    const QString path = dir.filePath("cache/bar-schemas.json");
    SchemaCache cache(path);
    QCOMPARE(cache.lookup("ST1", "1.6.4"), QString()); // no file yet
    QVERIFY(cache.store("ST1", "1.6.4", "1.0.0"));
    QVERIFY(cache.store("ST3", "1.9.2", "1.1.0"));
    // A version that is not a known schema, or an empty serial, is refused.
    QVERIFY(!cache.store("ST4", "1.9.2", "2.0.0")); // not a schema
    QVERIFY(!cache.store("", "1.9.2", "1.1.0"));
    QCOMPARE(cache.lookup("ST1", "1.6.4"), "1.0.0");
    // A second cache object on the same path reads back what the first one stored.
    QCOMPARE(SchemaCache(path).lookup("ST3", "1.9.2"), "1.1.0"); // another run reads it

    // Other firmware: no answer, and the entry is gone for good.
    QCOMPARE(cache.lookup("ST1", "1.6.5"), QString());
    QCOMPARE(cache.lookup("ST1", "1.6.4"), QString());
    QCOMPARE(cache.lookup("ST3", "1.9.2"), "1.1.0");

    // Bounded: the newest bar's entry is kept, the file stays small.
    for (int i = 0; i < SchemaCache::kMaxEntries + 5; ++i)
        QVERIFY(cache.store(QStringLiteral("SN%1").arg(i, 4, 10, QLatin1Char('0')), "1.0", "1.0.0"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    QVERIFY(data.size() < SchemaCache::kMaxFileBytes);
    QCOMPARE(SchemaCache::parse(data).size(), SchemaCache::kMaxEntries);
    QCOMPARE(cache.lookup(QStringLiteral("SN%1").arg(SchemaCache::kMaxEntries + 4, 4, 10, QLatin1Char('0')), "1.0"), "1.0.0");
}

#include "test_barsettings_logic.moc"

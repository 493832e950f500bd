// The update history file: an entry per update, interrupted updates found by their dead
// process and settled by a later success, a damaged file that does not stop the program;
// and the terminal's progress line.

#include "cli/firmwareupdatecommand.h"
#include "cli/updatehistory.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

// Each slot works on its own UpdateHistory file in a temporary directory, except defaultLocation,
// which only computes a path.
class TestUpdateHistory : public QObject {
    Q_OBJECT
private slots:
    void beginAndFinish();
    void interruptedUntilLaterSuccess();
    void damagedFileStartsAgain();
    void defaultLocation();
    void progressLine_data();
    void progressLine();
};

void TestUpdateHistory::beginAndFinish()
{
    QTemporaryDir dir;
    UpdateHistory h(dir.filePath("zvx/history.json"));
    // begin returns the key that finish later needs and writes an entry marked running.
    const QString key = h.begin({{"device", "Lumo K4"}, {"serial", "S1"}, {"from", "1.1.4"}});
    QCOMPARE(h.entries().size(), 1);
    QCOMPARE(h.entries().at(0).toObject().value("result").toString(), QStringLiteral("running"));
    // Our own running update is not an interrupted one.
    QVERIFY(h.unresolvedInterrupted().isEmpty());
    QVERIFY(h.finish(key, "success", "1.2.0", QString()));
    const QJsonObject e = h.entries().at(0).toObject();
    QCOMPARE(e.value("result").toString(), QStringLiteral("success"));
    QCOMPARE(e.value("to").toString(), QStringLiteral("1.2.0"));
    QVERIFY(!e.value("end").toString().isEmpty());
    // finish returns false for a key that no entry has.
    QVERIFY(!h.finish("no such key", "failed", {}, "x"));
}

void TestUpdateHistory::interruptedUntilLaterSuccess()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.json");
    // A dead process (a pid that cannot exist) left two running entries, one per camera.
    const QJsonArray left{QJsonObject{{"device", "A"}, {"serial", "S1"}, {"start", "t1"}, {"result", "running"}, {"pid", 0x7ffffff0}},
                          QJsonObject{{"device", "B"}, {"serial", "S2"}, {"start", "t2"}, {"result", "running"}, {"pid", 0x7ffffff1}},
                          QJsonObject{{"device", "B"}, {"serial", "S2"}, {"start", "t3"}, {"result", "success"}, {"pid", 1}}};
    // The pids are far above any real one, so those processes are dead. For S2 a later success
    // settles its running entry, which leaves only S1 unresolved.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(left).toJson());
    f.close();
    UpdateHistory h(path);
    const QList<QJsonObject> open = h.unresolvedInterrupted();
    QCOMPARE(open.size(), 1);
    QCOMPARE(open.at(0).value("serial").toString(), QStringLiteral("S1"));
    // interruptedFor matches by serial: S2 and an empty serial find nothing and give an empty
    // object.
    QCOMPARE(UpdateHistory::interruptedFor(open, "S1").value("start").toString(), QStringLiteral("t1"));
    QVERIFY(UpdateHistory::interruptedFor(open, "S2").isEmpty());
    QVERIFY(UpdateHistory::interruptedFor(open, "").isEmpty());
    // Both are marked in the file now.
    QCOMPARE(h.entries().at(0).toObject().value("result").toString(), QStringLiteral("interrupted"));
    // Every dead running entry is rewritten as interrupted, even one already settled by a later
    // success.
    QCOMPARE(h.entries().at(1).toObject().value("result").toString(), QStringLiteral("interrupted"));
}

void TestUpdateHistory::damagedFileStartsAgain()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("history.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{ not json [");
    f.close();
    // Text that is not JSON is treated as an empty history, and begin starts a new list.
    UpdateHistory h(path);
    QVERIFY(h.unresolvedInterrupted().isEmpty());
    h.begin({{"serial", "S"}});
    QCOMPARE(h.entries().size(), 1);
}

void TestUpdateHistory::defaultLocation()
{
    // An absolute XDG_STATE_HOME is used as given. A relative one is ignored, as the XDG spec
    // requires, and ~/.local/state is used instead.
    qputenv("XDG_STATE_HOME", "/tmp/state-test");
    QCOMPARE(UpdateHistory::defaultPath(), QStringLiteral("/tmp/state-test/zvx/history.json"));
    qputenv("XDG_STATE_HOME", "relative/is/ignored");
    QVERIFY(UpdateHistory::defaultPath().endsWith("/.local/state/zvx/history.json"));
    qunsetenv("XDG_STATE_HOME");
}

// The bar is 10 cells wide, so 50 % fills 5. 61500 ms shows as 01:01, with the seconds truncated.
// 120 is clamped to 100, and -1 to 0.
void TestUpdateHistory::progressLine_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("tail");
    QTest::newRow("start") << 0 << qint64(0) << "[----------]   0%  00:00";
    QTest::newRow("half") << 50 << qint64(61500) << "[#####-----]  50%  01:01";
    QTest::newRow("over") << 120 << qint64(3599000) << "[##########] 100%  59:59";
    QTest::newRow("negative") << -1 << qint64(1000) << "[----------]   0%  00:01";
}

void TestUpdateHistory::progressLine()
{
    QFETCH(int, percent);
    QFETCH(qint64, ms);
    QFETCH(QString, tail);
    const QString line = FirmwareUpdateCommand::progressLine("Camera: Transferring to device", percent, ms, 10);
    QVERIFY2(line.startsWith("Camera: Transferring to device"), qPrintable(line));
    QVERIFY2(line.endsWith(tail), qPrintable(line));
    // The line holds neither a newline nor a carriage return.
    QVERIFY(!line.contains('\n') && !line.contains('\r'));
}

QTEST_GUILESS_MAIN(TestUpdateHistory)
#include "test_updatehistory.moc"

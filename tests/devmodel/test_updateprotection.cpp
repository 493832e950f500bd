// The controller's restart and update protection as sequences of events.

#include "devices/updateprotection.h"

#include <QtTest>

class TestUpdateProtection : public QObject {
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
};

void TestUpdateProtection::sequences_data()
{
    // Events, space separated: R = a restart announced, E = a restart window ran out,
    // U = an update started (its logical device is upgrading from then on), D = that update is
    // over (failed, or settled after completing), F = release asked (failure or settle).
    // active: the protection after each event, '1' up, '0' down.
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("active");
    QTest::newRow("restart, window ends") << "R E" << "10";
    QTest::newRow("two restarts overlap") << "R R E E" << "1110";
    QTest::newRow("update fails") << "U D F" << "110";
    QTest::newRow("update settles while a restart window is open") << "R U D F E" << "11110";
    QTest::newRow("restart window ends during an update") << "U R E D F" << "11110";
    QTest::newRow("another device still upgrading") << "U U D F D F" << "111110";
    QTest::newRow("release without anything pending") << "F" << "0";
    QTest::newRow("window end without a restart") << "E R E" << "010";
}

void TestUpdateProtection::sequences()
{
    QFETCH(QString, events);
    QFETCH(QString, active);
    int upgrading = 0;
    UpdateProtection protection([&upgrading] { return upgrading > 0 ? QStringLiteral("ld1") : QString(); });
    QString seen;
    for (const QString &e : events.split(' ')) {
        if (e == "R")
            protection.restartAnnounced();
        else if (e == "E")
            protection.restartWindowEnded();
        else if (e == "U") {
            ++upgrading;
            protection.updateStarted();
        } else if (e == "D")
            --upgrading;
        else if (e == "F")
            protection.release();
        seen += protection.active() ? '1' : '0';
    }
    QCOMPARE(seen, active);
}

QTEST_GUILESS_MAIN(TestUpdateProtection)
#include "test_updateprotection.moc"

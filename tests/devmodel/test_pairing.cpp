// Which logical device a new bar component joins: the four priorities and the family check.

#include "devices/pairing.h"
#include "zorvimd/common.h"

#include <QtTest>

using pairing::Candidate;

// Registering QList<Candidate> as a metatype lets it serve as a QTest data column and be read back
// by QFETCH in findCandidate().
Q_DECLARE_METATYPE(QList<Candidate>)

class TestPairing : public QObject {
    Q_OBJECT
private slots:
    // Each *_data slot fills a table, and the slot of the same name runs once for every row in it.
    void findCandidate_data();
    void findCandidate();
    void families_data();
    void families();
    void stripPortNumber();
};

void TestPairing::findCandidate_data()
{
    // Device ids have the form "vid:pid-location", for example "3f5b:4079-aaaa0000_3.1". The pid
    // part decides the camera flag that findCandidate() passes on.
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QStringList>("keys"); // keys[0] is the serial
    QTest::addColumn<QList<Candidate>>("candidates");
    // Expected result: index into the candidate list, or -1 when nothing fits; priority 1 to 4, or
    // 0 with no match; method names the rule that matched, and for keys also the key.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("method");

    // Candidates are brace-initialised in member order: logical device id, keys with the serial
    // first, a pid and a number that is 1 for these three occupied devices. The empty ones below
    // add former members as (id, camera) pairs and a flag that is true while held.
    const Candidate t3bar{"aaaa0000_3.2", {"st3b0042", "usb1-port3", "usb2-port3"}, "4074", 1};
    const Candidate camera{"aaaa0000_2", {"lk4a0012", "usb2-port2", "usb1-port2"}, "4068", 1};
    const Candidate t2bar{"aaaa0000_5", {"st2x0001", "usb1-port5", "usb2-port5"}, "4061", 1};
    // Left empty by the camera half of a T3 bar, and no longer held for it.
    const Candidate emptyLd{"aaaa0000_7", {"zzz", "hub-a", "hub-b"}, "", 0, {{"3f5b:4079-aaaa0000_7", true}}, false};
    // Left empty and locked by a restarting device.
    auto held = [](const QString &formerId, bool camera) {
        // Builds the same empty logical device as emptyLd, but held, with one former member whose
        // id and camera flag are given.
        return Candidate{"aaaa0000_7", {"zzz", "hub-a", "hub-b"}, "", 0, {{formerId, camera}}, true};
    };

    // Serial "st3b0042" equals t3bar's first key, so t3bar at index 1 wins at priority 1 even
    // though camera comes first in the list.
    QTest::newRow("serial match wins over everything")
        << "3f5b:4079-aaaa0000_3.1" << QStringList{"st3b0042", "usb2-port3", "usb1-port3"}
        << QList<Candidate>{camera, t3bar} << 1 << 1 << "serial number";
    // "ST3B0042" differs from "st3b0042" only in case, and the keys "x" and "y" match nothing, so
    // no rule applies.
    QTest::newRow("serial match is case-sensitive")
        << "3f5b:4079-aaaa0000_9" << QStringList{"ST3B0042", "x", "y"} << QList<Candidate>{t3bar} << -1 << 0 << "";
    // Both serials are empty; two empty strings must not count as a serial match.
    QTest::newRow("empty serial never matches an empty key")
        << "3f5b:4079-aaaa0000_9" << QStringList{"", "x", "y"}
        << QList<Candidate>{{"aaaa0000_8", {"", "q", "r"}, "4074", 1}} << -1 << 0 << "";
    // Stripping ".1" turns location "aaaa0000_2.1" into "aaaa0000_2", which equals camera's id, so
    // camera is chosen at priority 2. t3bar's id "aaaa0000_3.2" does not match.
    QTest::newRow("location with trailing port stripped")
        << "3f5b:4079-aaaa0000_2.1" << QStringList{"other", "x", "y"} << QList<Candidate>{t3bar, camera} << 1 << 2
        << "location";
    // The stripped location "aaaa0000_3" is not "aaaa0000_3.2", so the rule falls through to keys.
    // keys[1] "usb2-port3" appears in t3bar's keys in the other position, and 4079 and 4074 are
    // one family.
    QTest::newRow("crossed hub keys, same family")
        << "3f5b:4079-aaaa0000_3.1" << QStringList{"different", "usb2-port3", "usb1-port3"}
        << QList<Candidate>{camera, t3bar} << 1 << 3 << "pairing key:usb2-port3";
    // The stripped location "aaaa0000_5.9" is not t2bar's "aaaa0000_5". The keys do match, but
    // 4079 and 4061 are different families (see "T2 + T3" in families_data).
    QTest::newRow("matching keys across T2 and T3 are refused")
        << "3f5b:4079-aaaa0000_5.9.1" << QStringList{"different", "usb2-port5", "usb1-port5"}
        << QList<Candidate>{t2bar} << -1 << 0 << "";
    // After t2bar is refused, the next candidate shares "usb1-port5", so it wins at priority 3.
    // This row expects pid 4075 to pass the family check with 4079.
    QTest::newRow("refused family moves on to the next logical device")
        << "3f5b:4079-aaaa0000_5.9.1" << QStringList{"different", "usb2-port5", "usb1-port5"}
        << QList<Candidate>{t2bar, {"aaaa0000_6", {"s", "usb1-port5"}, "4075", 1}} << 1 << 3
        << "pairing key:usb1-port5";
    // A key match still counts on a logical device with an empty pid and no current members.
    QTest::newRow("key match on a logical device without members")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "hub-a", "n"} << QList<Candidate>{emptyLd} << 0 << 3
        << "pairing key:hub-a";
    // Both third keys are empty and the other keys differ, so an empty key must be skipped rather
    // than matched.
    QTest::newRow("empty companion key matches nothing")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "hub-q", ""}
        << QList<Candidate>{{"aaaa0000_1", {"t", "hub-r", ""}, "4074", 1}} << -1 << 0 << "";
    // "usb2-port2" matches the camera's key, but 4068 is no bar family (see families_data), so the
    // camera is refused.
    QTest::newRow("camera of another family by key is not a partner")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "usb2-port2", "n"} << QList<Candidate>{camera} << -1 << 0 << "";
    // Nothing matches by serial, location or key. emptyLd is the first empty device that fits: its
    // former member was a 4079 camera, it is no longer held, and 4074 belongs to 4079's family.
    QTest::newRow("priority 4: first empty logical device")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{camera, emptyLd} << 1 << 4
        << "empty logical device";
    // A held device is refused when the former member belongs to another family.
    QTest::newRow("priority 4: not one held for a restarting camera of another family")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{held("3f5b:4068-aaaa0000_7", true)}
        << -1 << 0 << "";
    // A held device is refused even when the former member belongs to the same family.
    QTest::newRow("priority 4: not one held for its own family's restarting camera")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{held("3f5b:4079-aaaa0000_7", true)}
        << -1 << 0 << "";
    // The device id is exactly the held former member's id, so the device reclaims it at priority
    // 4 with all keys empty.
    QTest::newRow("priority 4: the restarting device takes its own back")
        << "3f5b:4079-aaaa0000_8.1" << QStringList{"", "", ""}
        << QList<Candidate>{held("3f5b:4079-aaaa0000_8.1", true)}
        << 0 << 4 << "empty logical device";
    // "407a" is in the camera list used by findCandidate(); a second camera does not pair with a
    // device whose former member was a camera.
    QTest::newRow("priority 4: a second camera is no partner")
        << "3f5b:407a-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{emptyLd} << -1 << 0 << "";
    // 4061 and 4079 are different families, so the T2 half does not fill emptyLd.
    QTest::newRow("priority 4: a T2 half is no partner of a T3 camera")
        << "3f5b:4061-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{emptyLd} << -1 << 0 << "";
    // With no former members and no hold, there is nothing to judge a partner by, so the empty
    // device is refused.
    QTest::newRow("priority 4: nothing known of its members")
        << "3f5b:4074-aaaa0000_9" << QStringList{"s", "p", "q"}
        << QList<Candidate>{{"aaaa0000_7", {"zzz"}, "", 0, {}, false}} << -1 << 0 << "";
    // An empty candidate list gives the no-match triple: -1, 0 and "".
    QTest::newRow("nothing at all") << "3f5b:4074-aaaa0000_9" << QStringList{"s", "p", "q"} << QList<Candidate>{}
                                    << -1 << 0 << "";
}

void TestPairing::findCandidate()
{
    QFETCH(QString, deviceId);
    QFETCH(QStringList, keys);
    QFETCH(QList<Candidate>, candidates);
    QFETCH(int, index);
    QFETCH(int, priority);
    QFETCH(QString, method);
    // The camera flag comes from the pid that DeviceId extracts. For "3f5b:4079-..." the pid 4079
    // is in the list, so camera is true.
    const bool camera = QStringList{"4064", "4065", "406e", "4079", "407a"}.contains(DeviceId(deviceId).pid);
    // keys.value(0) is the serial, or an empty string when keys is empty. The fifth argument is
    // passed as an empty value in every row.
    const pairing::Match m = pairing::findCandidate(deviceId, keys.value(0), keys, candidates, {}, camera);
    QCOMPARE(m.index, index);
    QCOMPARE(m.priority, priority);
    QCOMPARE(m.method, method);
}

void TestPairing::families_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("T3 audio + T3 camera") << "4074" << "4079" << true;
    QTest::newRow("T2 + T2 camera") << "4061" << "406e" << true;
    QTest::newRow("T1 + T1") << "4060" << "4060" << true;
    QTest::newRow("T2 + T3") << "4061" << "4079" << false;
    QTest::newRow("T1 + T3") << "4060" << "4074" << false;
    // Even two identical pids are not one family when that pid is a camera's.
    QTest::newRow("camera is no bar family") << "4068" << "4068" << false;
}

void TestPairing::families()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    // Both argument orders are checked, so the family relation must be symmetric.
    QCOMPARE(pairing::sameProductFamily(a, b), same);
    QCOMPARE(pairing::sameProductFamily(b, a), same);
}

void TestPairing::stripPortNumber()
{
    // Only the last ".N" segment is removed, so "aaaa0000_3.1.12" keeps "aaaa0000_3.1".
    QCOMPARE(pairing::stripPortNumber("aaaa0000_3.1"), QString("aaaa0000_3"));
    QCOMPARE(pairing::stripPortNumber("aaaa0000_3.1.12"), QString("aaaa0000_3.1"));
    // With no dot left, the location comes back unchanged.
    QCOMPARE(pairing::stripPortNumber("aaaa0000_3"), QString("aaaa0000_3"));
    QVERIFY(pairing::isPairablePid("4060"));
    // 4068 is the pid that families_data treats as no bar family, and it is not pairable either.
    QVERIFY(!pairing::isPairablePid("4068"));
}

QTEST_GUILESS_MAIN(TestPairing)
#include "test_pairing.moc"

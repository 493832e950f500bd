// The dfu-util contract: listing lines, line splitting on "\r", progress percentages and their
// mapping to the audio updater's overall progress.

#include "firmware/dfuutil.h"
#include "zorvimd/diagnosticfirmwareupdater.h"

#include <QtTest>

using zmd::fw::DfuListEntry;
using zmd::fw::DfuPin;
using zmd::fw::DfuUtil;

class TestDfuUtil : public QObject {
    Q_OBJECT
private slots:
    void listing()
    {
        const QString text = QStringLiteral(
            "dfu-util 0.11\n\n"
            "Found Runtime: [3f5b:4074] ver=0100, devnum=4, cfg=1, intf=3, path=\"2-3.2\", alt=0, name=\"UNKNOWN\", serial=\"ST3B0042\"\n"
            "Found DFU: [3F5B:4061] ver=0100, devnum=7, cfg=1, intf=0, path=\"2-3.2\", alt=0, name=\"mender\", serial=\"ST3B0042\"\r\n"
            "Found DFU: [3f5b:4061] ver=0100, devnum=9, cfg=1, intf=0, path=\"1-4\", alt=0, name=\"mender\", serial=\"UNKNOWN\", controller=\"pci-0000:00:14.0\"\n"
            "garbage line [3f5b:4061]\n");
        // The three Found lines parse despite the \r\n ending and the extra controller field. The
        // version line, the blank line and the garbage line do not.
        const QList<DfuListEntry> all = DfuUtil::parseListing(text);
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.at(0).pid, QStringLiteral("4074"));
        // bootloaders drops the Runtime entry and keeps the two DFU entries in listing order.
        const QList<DfuListEntry> boot = DfuUtil::bootloaders(all);
        QCOMPARE(boot.size(), 2);
        // The upper-case 3F5B comes back as 3f5b, and in the next entry the serial UNKNOWN becomes
        // an empty string.
        QCOMPARE(boot.at(0), (DfuListEntry{"3f5b", "4061", "2-3.2", "mender", "ST3B0042"}));
        QCOMPARE(boot.at(1), (DfuListEntry{"3f5b", "4061", "1-4", "mender", QString()}));

        // The pin: the serial decides when there is one, else the path; nothing matches an empty pin.
        QVERIFY(DfuPin({"ST3B0042", "9-9"}).matches(boot.at(0)));
        QVERIFY(!DfuPin({"ST3B0042", "1-4"}).matches(boot.at(1)));
        QVERIFY(DfuPin({QString(), "1-4"}).matches(boot.at(1)));
        QVERIFY(!DfuPin().matches(boot.at(1)));
        // With a serial, the pin passes -S and the serial; without one, it passes -p and the path.
        QCOMPARE(DfuPin({"S1", "1-4"}).arguments(), QStringList({"-S", "S1"}));
        QCOMPARE(DfuPin({QString(), "1-4"}).arguments(), QStringList({"-p", "1-4"}));
    }

    void lines()
    {
        QByteArray buffer("Copying data\n\rDownload\t[=    ]   4%         1024 bytes\rDownload\t[==   ]  8%");
        // Both \n and \r end a line, and the empty segment between \n and \r produces no line.
        QCOMPARE(DfuUtil::takeLines(buffer),
                 QStringList({"Copying data", "Download\t[=    ]   4%         1024 bytes"}));
        QCOMPARE(buffer, QByteArray("Download\t[==   ]  8%")); // incomplete: kept for the next read
        buffer += "        2048 bytes\r\n";
        // A \r\n ending yields one line, not an extra empty one, and leaves the buffer empty.
        QCOMPARE(DfuUtil::takeLines(buffer), QStringList({"Download\t[==   ]  8%        2048 bytes"}));
        QVERIFY(buffer.isEmpty());
    }

    void progress_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("overall");
        // No percent sign gives -1, and progress then skips transferProgress.
        QTest::newRow("none") << "Opening DFU capable USB device..." << -1 << -1;
        QTest::newRow("zero") << "Download\t[                         ]   0%            0 bytes" << 0 << 25;
        QTest::newRow("forty") << "Download\t[==========               ]  40%         4096 bytes" << 40 << 45;
        // Only the first percentage counts, and fractions are cut, so 42.7% gives 42.
        QTest::newRow("first-wins") << "42% then 99%" << 42 << 46;
        QTest::newRow("fraction") << "42.7%" << 42 << 46;
        // Overall progress fits 25 plus half the transfer percent: 0 gives 25, 40 gives 45, 42
        // gives 46 and 100 gives 75.
        QTest::newRow("hundred") << "Download\t[=========================] 100%        10240 bytes" << 100 << 75;
        // dfu-util counts whole blocks: a 1000-byte image ends at 1024 bytes, 102 %.
        QTest::newRow("overshoot") << "Download\t[=========================] 102%         1024 bytes" << 100 << 75;
        // A number too big for an int is clamped to 100, like the 102% case.
        QTest::newRow("huge") << "99999999999999999999%" << 100 << 75;
    }
    void progress()
    {
        QFETCH(QString, line);
        QFETCH(int, percent);
        QFETCH(int, overall);
        QCOMPARE(DfuUtil::progressPercent(line), percent);
        if (percent >= 0)
            QCOMPARE(DiagnosticFirmwareUpdater::transferProgress(percent), overall);
    }
};

QTEST_GUILESS_MAIN(TestDfuUtil)
#include "test_dfuutil.moc"

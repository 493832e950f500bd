// The audio firmware updater against the emulator: a bar goes into its DFU bootloader, the
// dfu-util stand-in transfers the image, the bar comes back with the new version. Faults of the
// bar and of the bus, stop and watchdog, and the bootloader pinning. Once the bar is sent into
// its bootloader nothing leaves it there: a stop waits for the bar's return, a failed transfer
// is tried again once, and a bar that stays behind is reported as stranded and recoverable.

#include "support/bundlebuilder.h"
#include "support/dfubus.h"
#include "usb/interfacerecord.h"
#include "zorvimd/diagnosticfirmwareupdater.h"

#include <QSignalSpy>
#include <QtTest>

using Phase = DiagnosticFirmwareUpdater::Phase;

namespace {
QJsonObject t3Audio(const QString &id, const QString &serial, const QString &portChain)
{
    return QJsonObject{{"model", "sonra-t3-audio"}, {"id", id}, {"vid", "3f5b"}, {"pid", "4074"},
                       {"product", "Zorvi Sonra T3 Audio"}, {"serial", serial}, {"controller", "pci-0000:00:14.0"},
                       {"port_chain", portChain}, {"speed", 480}, {"fw_version", "1.9.2"},
                       {"update_version", "1.9.5"}, {"boot_nack_ms", 0}, {"dfu_enter_ms", 1000},
                       {"dfu_apply_ms", 1500}};
}
QJsonObject t3Camera(const QString &id, const QString &serial, const QString &portChain)
{
    return QJsonObject{{"model", "camera"}, {"id", id}, {"vid", "3f5b"}, {"pid", "4079"},
                       {"product", "Zorvi Sonra T3 Camera"}, {"serial", serial}, {"controller", "pci-0000:00:14.0"},
                       {"port_chain", portChain}, {"speed", 5000}};
}
QString location(const QString &portChain)
{
    return usb::makeLocationId(QStringLiteral("pci-0000:00:14.0"), portChain);
}
QString stranded(const QString &failure)
{
    return failure + QStringLiteral(". The bar is still in its bootloader (3f5b:4061, serial ST3B0042) and stays there "
                                    "until its firmware is written again");
}
} // namespace

class TestAudioUpdater : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    QString m_bundle;
    QByteArray m_image;
    DfuBus m_bus;
    Emulator *m_emu = nullptr;
    usb::Backend *m_backend = nullptr;

    struct Run {
        QList<Phase> phases;
        QList<int> progress;
        QStringList failures;
        QStringList log;
        int completions = 0;
        int endings = 0;
        QStringList deferred;
        QList<bool> committed;
    };

    void watch(DiagnosticFirmwareUpdater &u, Run &run)
    {
        connect(&u, &DiagnosticFirmwareUpdater::phaseChanged, this, [&run](Phase p, const QString &) {
            run.phases.append(p);
            if (p == DiagnosticFirmwareUpdater::Idle)
                ++run.endings;
        });
        connect(&u, &DiagnosticFirmwareUpdater::progressChanged, this, [&run](int p) { run.progress.append(p); });
        connect(&u, &DiagnosticFirmwareUpdater::updateFailed, this, [&run](const QString &m, Phase) {
            run.failures.append(m);
            ++run.endings;
        });
        connect(&u, &DiagnosticFirmwareUpdater::updateComplete, this, [&run](int) {
            ++run.completions;
            ++run.endings;
        });
        connect(&u, &DiagnosticFirmwareUpdater::logMessage, this,
                [&run](const QString &, const QString &level, const QString &m) { run.log.append(level + ": " + m); });
        connect(&u, &DiagnosticFirmwareUpdater::stopDeferred, this, [&run](const QString &r) { run.deferred.append(r); });
        connect(&u, &DiagnosticFirmwareUpdater::committedChanged, this, [&run](bool c) { run.committed.append(c); });
    }

    bool waitEnded(const Run &run, int ms = 30000)
    {
        return QTest::qWaitFor([&run] { return run.endings > 0; }, ms);
    }

private slots:
    void initTestCase()
    {
        // A 1000-byte image: the stand-in's block count shows 102 %.
        m_image = QByteArray(1000, 'A');
        m_bundle = m_work.filePath("t3.pfa");
        QVERIFY(BundleBuilder::standard({{"audio.img", m_image}}, "IMAGE=audio.img\nFW_VERSION=1.9.5\n").write(m_bundle));
    }

    void init()
    {
        QVERIFY(m_bus.start());
        m_emu = m_bus.emu.get();
        m_backend = m_bus.backend.get();
        QVERIFY(m_emu->plug(t3Audio("t3audio", "ST3B0042", "3.2")));
        QVERIFY(m_emu->plug(t3Camera("t3cam", "ST3B0042", "3.1")));
    }

    void cleanup() { m_bus.stop(); }

    void updatesTheBar()
    {
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run));
        QCOMPARE(run.failures, QStringList());
        QCOMPARE(run.completions, 1);
        QCOMPARE(run.phases, (QList<Phase>{Phase::ExtractingFirmware, Phase::EnteringDFU, Phase::TransferringFirmware,
                                           Phase::ApplyingFirmware, Phase::WaitingForReconnect, Phase::Complete}));
        // Milestones in order, transfer progress inside its band, never above 100.
        QCOMPARE(run.progress.first(), 10);
        QCOMPARE(run.progress.last(), 100);
        QVERIFY(std::is_sorted(run.progress.cbegin(), run.progress.cend()));
        for (int m : {25, 75, 85})
            QVERIFY2(run.progress.contains(m), qPrintable(QString::number(m)));
        QVERIFY(run.log.filter(QRegularExpression("^DFU: .*102%")).size() >= 1); // what the tool printed
        QVERIFY(run.log.filter(QRegularExpression(" -S ST3B0042 ")).size() == 1); // the pinned transfer

        const QJsonObject bar = m_emu->state("t3audio");
        QCOMPARE(bar.value("fw_version").toString(), QStringLiteral("1.9.5"));
        QCOMPARE(bar.value("counters").toObject().value("dfu_image_bytes").toInt(), int(m_image.size()));
        // The camera half went down with the bar and came back with it.
        QVERIFY(QTest::qWaitFor([this] { return m_emu->request({{"op", "state"}, {"id", "t3cam"}}).value("attached").toBool(); }, 20000));
        QVERIFY(!u.isRunning());
    }

    // Another device answering 3f5b:4061: with this bar's serial it cannot be told apart and the
    // update refuses before the bar is touched; with its own serial the pin keeps it untouched.
    void anotherBootloader_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<QString>("versionAfter");
        QTest::newRow("same-serial") << "ST3B0042"
                                     << QStringList{"Another DFU device (3f5b:4061) is attached. Disconnect it and try again."}
                                     << "1.9.2";
        QTest::newRow("other-serial") << "OTHER01" << QStringList() << "1.9.5";
    }
    void anotherBootloader()
    {
        QFETCH(QString, serial);
        QFETCH(QStringList, failures);
        QFETCH(QString, versionAfter);
        QVERIFY(m_emu->plug(QJsonObject{{"model", "dfu-bootloader"}, {"id", "other"}, {"serial", serial},
                                        {"controller", "pci-0000:00:14.0"}, {"port_chain", "7"}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run));
        QCOMPARE(run.failures, failures);
        QCOMPARE(m_emu->state("other").value("received").toInt(), 0);
        QCOMPARE(m_emu->state("t3audio").value("fw_version").toString(), versionAfter);
        if (!failures.isEmpty())
            QCOMPARE(m_emu->state("t3audio").value("counters").toObject().value("dfu_requests").toInt(), 0);
    }

    // Every fault ends once; the message says whether the bar was left in its bootloader.
    void barFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<QString>("failure"); // empty: the update succeeds
        QTest::addColumn<bool>("isStranded");
        QTest::addColumn<QString>("versionAfter");
        const QJsonObject at0{{"at", 0}};
        QTest::newRow("never-enters-dfu")
            << "dfu_never_enter" << at0
            << "DFU mode entry timeout. The bar did not enter its bootloader and still runs its firmware; run the "
               "update again"
            << false << "1.9.2";
        QTest::newRow("transfer-error-always") << "dfu_transfer_error" << at0 << stranded("Firmware transfer failed")
                                               << true << "1.9.2";
        // Retried once from offset 0: the second transfer goes through.
        QTest::newRow("transfer-error-once") << "dfu_transfer_error" << QJsonObject{{"at", 500}, {"count", 1}}
                                             << QString() << false << "1.9.5";
        QTest::newRow("never-comes-back") << "dfu_never_back" << at0 << "Device reconnect timeout" << false << "1.9.5";
        QTest::newRow("transfer-stalls") << "dfu_stall" << at0 << stranded("Firmware transfer timeout") << true
                                         << "1.9.2";
    }
    void barFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QJsonObject, options);
        QFETCH(QString, failure);
        QFETCH(bool, isStranded);
        QFETCH(QString, versionAfter);
        QVERIFY(m_emu->fault("t3audio", fault, options));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run, 60000));
        QCOMPARE(run.failures, failure.isEmpty() ? QStringList() : QStringList({failure}));
        QCOMPARE(run.phases.last(), failure.isEmpty() ? Phase::Complete : Phase::Failed);
        QCOMPARE(u.isStranded(), isStranded);
        QCOMPARE(m_emu->request({{"op", "state"}, {"id", "t3audio-dfu"}}).value("attached").toBool(), isStranded);
        if (!isStranded)
            QCOMPARE(m_emu->state("t3audio").value("fw_version").toString(), versionAfter);
        if (options.contains("count"))
            QCOMPARE(run.log.filter("retrying the transfer once from the start").size(), 1);
        QTest::qWait(300); // nothing of the ended run follows
        QCOMPARE(run.endings, 1);
        QVERIFY(!u.isRunning());
        QVERIFY(!u.isCommitted());
    }

    // A bar left in its bootloader is found there and gets its image; it comes back updated.
    void recoversAStrandedBar()
    {
        QVERIFY(m_emu->fault("t3audio", "dfu_transfer_error", {{"at", 500}, {"count", 2}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run, 60000));
        QCOMPARE(run.failures, QStringList{stranded("Firmware transfer failed")});

        const auto boot = DiagnosticFirmwareUpdater::findBootloaders(*m_backend);
        QCOMPARE(boot.size(), 1);
        QCOMPARE(boot.first().serial, QStringLiteral("ST3B0042"));
        QCOMPARE(boot.first().id, location("3.2")); // the id its bar had

        Run again;
        watch(u, again);
        u.startRecovery(m_bundle, boot.first().serial, boot.first().portPath);
        QVERIFY(waitEnded(again, 60000));
        QCOMPARE(again.failures, QStringList());
        QCOMPARE(again.completions, 1);
        QVERIFY(!u.isStranded());
        QCOMPARE(m_emu->state("t3audio").value("fw_version").toString(), QStringLiteral("1.9.5"));
        QVERIFY(DiagnosticFirmwareUpdater::findBootloaders(*m_backend).isEmpty());
        // Nothing went to the bar itself: no DFU command, the bootloader was used as found.
        QCOMPARE(again.log.filter("Sending HID command").size(), 0);
    }

    void badBundle()
    {
        const QString path = m_work.filePath("bad.pfa");
        BundleBuilder b = BundleBuilder::standard({{"audio.img", "A"}}, "IMAGE=audio.img\n");
        b.file("extra.img", "unlisted");
        QVERIFY(b.write(path));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(path, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run));
        QCOMPARE(run.failures, QStringList({"Invalid PFA file"}));
        QCOMPARE(m_emu->state("t3audio").value("counters").toObject().value("dfu_requests").toInt(), 0);

        DiagnosticFirmwareUpdater missing(*m_backend);
        Run run2;
        watch(missing, run2);
        missing.startUpdate(m_work.filePath("nope.pfa"), location("3.2"));
        QCOMPARE(run2.failures, QStringList({"Firmware file not found"}));
    }

    // An audio image whose DFU suffix names another bar is refused when the caller says which
    // bar it updates; without the bar's VID:PID only the maker can be checked.
    void imageForAnotherBar()
    {
        QByteArray image(1000, 'A');
        // bcdDevice, idProduct 4060 (a T1), idVendor 3f5b, bcdDFU 1.00, "UFD", 16, CRC.
        image += QByteArray::fromHex("0000" "6040" "5b3f" "0001") + "UFD" + char(16) + QByteArray(4, '\0');
        const QString path = m_work.filePath("t1.pfa");
        QVERIFY(BundleBuilder::standard({{"audio.img", image}}, "IMAGE=audio.img\nFW_VERSION=1.9.5\n").write(path));
        auto dfuRequests = [this] {
            return m_emu->state("t3audio").value("counters").toObject().value("dfu_requests").toInt();
        };
        {
            DiagnosticFirmwareUpdater u(*m_backend);
            Run run;
            watch(u, run);
            u.startUpdate(path, location("3.2"), "3f5b:4074");
            QVERIFY(waitEnded(run));
            QCOMPARE(run.failures.size(), 1);
            QVERIFY2(run.failures.first().contains("is for USB device 3f5b:4060, not for this bar (3f5b:4074)"),
                     qPrintable(run.failures.first()));
            QCOMPARE(dfuRequests(), 0);
        }
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(path, location("3.2"));
        QVERIFY(QTest::qWaitFor([&run] { return run.phases.contains(Phase::EnteringDFU) || run.endings > 0; }, 30000));
        QVERIFY2(run.failures.isEmpty(), qPrintable(run.failures.join('\n')));
        QVERIFY(waitEnded(run, 120000));
        QCOMPARE(run.completions, 1);
    }

    // A stop in each phase from the DFU command on waits for the bar: it comes back updated.
    void stopAfterTheDfuCommandWaits_data()
    {
        QTest::addColumn<QString>("logLine"); // the stop follows this line
        QTest::newRow("entering") << "DFU command sent successfully";
        QTest::newRow("transfer-retry") << "retrying the transfer once from the start";
        QTest::newRow("applying") << "Waiting for DFU device to disappear";
        QTest::newRow("reconnecting") << "DFU device disappeared after";
    }
    void stopAfterTheDfuCommandWaits()
    {
        QFETCH(QString, logLine);
        QVERIFY(m_emu->fault("t3audio", "dfu_transfer_error", {{"at", 500}, {"count", 1}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        connect(&u, &DiagnosticFirmwareUpdater::logMessage, &u,
                [&u, logLine](const QString &, const QString &, const QString &m) {
                    if (m.contains(logLine))
                        u.stopUpdate();
                });
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run, 60000));
        QCOMPARE(run.failures, QStringList());
        QCOMPARE(run.completions, 1);
        QCOMPARE(run.deferred.size(), 1);
        QVERIFY(run.deferred.first().contains("The update continues until the bar is back"));
        QCOMPARE(run.committed, (QList<bool>{true, false}));
        QCOMPARE(m_emu->state("t3audio").value("fw_version").toString(), QStringLiteral("1.9.5"));
        QVERIFY(!m_emu->request({{"op", "state"}, {"id", "t3audio-dfu"}}).value("attached").toBool());
    }

    // Before the DFU command a stop ends the run at once and the bar is not touched.
    void stopBeforeTheDfuCommandEnds()
    {
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        connect(&u, &DiagnosticFirmwareUpdater::phaseChanged, &u, [&u](Phase p, const QString &) {
            if (p == Phase::EnteringDFU)
                u.stopUpdate();
        });
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run));
        QCOMPARE(run.phases.last(), Phase::Idle);
        QCOMPARE(run.failures, QStringList());
        QVERIFY(run.deferred.isEmpty());
        QTest::qWait(500);
        QCOMPARE(run.endings, 1);
        QCOMPARE(m_emu->state("t3audio").value("counters").toObject().value("dfu_requests").toInt(), 0);
    }

    // The user stops just as the watchdog fires: the stop waits, the retry stalls too, one ending.
    void stopRacingTheWatchdog()
    {
        QVERIFY(m_emu->fault("t3audio", "dfu_stall", {{"at", 0}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        connect(&u, &DiagnosticFirmwareUpdater::logMessage, &u, [&u](const QString &, const QString &level, const QString &) {
            if (level == QLatin1String("TIMEOUT"))
                u.stopUpdate();
        });
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run, 60000));
        QTest::qWait(500);
        QCOMPARE(run.endings, 1);
        QCOMPARE(run.failures, QStringList{stranded("Firmware transfer timeout")});
        QVERIFY(!run.deferred.isEmpty());
        QCOMPARE(run.phases.last(), Phase::Failed);
    }
};

QTEST_MAIN(TestAudioUpdater)
#include "test_audioupdater.moc"

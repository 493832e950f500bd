// The audio firmware updater against the emulator: a bar goes into its DFU bootloader, the
// dfu-util stand-in transfers the image, the bar comes back with the new version. Faults of the
// bar and of the bus, stop and watchdog, and the bootloader pinning.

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

    void barFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("versionAfter");
        QTest::newRow("never-enters-dfu") << "dfu_never_enter" << "DFU mode entry timeout" << "1.9.2";
        QTest::newRow("transfer-error") << "dfu_transfer_error" << "Firmware transfer failed" << "1.9.2";
        QTest::newRow("never-comes-back") << "dfu_never_back" << "Device reconnect timeout" << "1.9.5";
        QTest::newRow("transfer-stalls") << "dfu_stall" << "Firmware transfer timeout" << "1.9.2";
    }
    void barFaults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, failure);
        QFETCH(QString, versionAfter);
        QVERIFY(m_emu->fault("t3audio", fault, {{"at", 0}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(waitEnded(run, 60000));
        QCOMPARE(run.failures, QStringList({failure}));
        QCOMPARE(run.phases.last(), Phase::Failed);
        QCOMPARE(m_emu->state("t3audio").value("fw_version").toString(), versionAfter);
        QTest::qWait(300); // nothing of the ended run follows
        QCOMPARE(run.endings, 1);
        QVERIFY(!u.isRunning());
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

    void stopDuringTransfer()
    {
        QVERIFY(m_emu->fault("t3audio", "dfu_stall", {{"at", 0}}));
        DiagnosticFirmwareUpdater u(*m_backend);
        Run run;
        watch(u, run);
        u.startUpdate(m_bundle, location("3.2"), "3f5b:4074");
        QVERIFY(QTest::qWaitFor([&u] { return u.phase() == Phase::TransferringFirmware; }, 20000));
        // The download is under way: the bootloader holds its first block unanswered.
        QVERIFY(QTest::qWaitFor([this] {
            return m_emu->request({{"op", "state"}, {"id", "t3audio-dfu"}}).value("held_writes").toInt() > 0;
        }, 20000));
        u.stopUpdate();
        QCOMPARE(run.phases.last(), Phase::Idle);
        QVERIFY(!u.isRunning());
        QVERIFY(run.log.contains("INFO: Terminating dfu-util process..."));
        QVERIFY(QTest::qWaitFor([&run] { return run.log.contains("INFO: Process terminated successfully"); }, 20000));
        QTest::qWait(500);
        QCOMPARE(run.failures, QStringList());
        QCOMPARE(run.endings, 1);
        // The bar stays in its bootloader, which got part of the image.
        QVERIFY(m_emu->request({{"op", "state"}, {"id", "t3audio-dfu"}}).value("attached").toBool());
    }

    // The user stops just as the watchdog fires: one ending, no error signal after the stop.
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
        QCOMPARE(run.failures, QStringList());
        QCOMPARE(run.phases.last(), Phase::Idle);
    }
};

QTEST_MAIN(TestAudioUpdater)
#include "test_audioupdater.moc"

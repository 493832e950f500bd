// The bar's firmware update through the device controller on the emulator: a T1 bar (no
// camera step) goes through its bootloader and comes back with the new version; a bar that
// never enters DFU ends the update with the user text, once.

#include "support/bundlebuilder.h"
#include "support/dfubus.h"

#include "zorvimd/devicecontroller.h"

#include <QSignalSpy>
#include <QtTest>

using State = zmd::fw::UpgradeState;

class TestBarDeviceDfu : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    DfuBus m_bus;
    Emulator *m_emu = nullptr;
    std::unique_ptr<DeviceController> m_ctrl;

    QString t1Id() const
    {
        for (const QString &id : m_ctrl->getDeviceIds())
            if (m_ctrl->getVolatileDetails(id).value("vid_pid").toString() == QLatin1String("3f5b:4060"))
                return id;
        return {};
    }

private slots:
    void init()
    {
        QVERIFY(m_bus.start());
        m_emu = m_bus.emu.get();
        QVERIFY(m_emu->plug(QJsonObject{{"model", "sonra-t1"}, {"id", "t1"}, {"vid", "3f5b"}, {"pid", "4060"},
                                        {"product", "Zorvi Sonra T1 Audio"}, {"serial", "ST1C0007"},
                                        {"controller", "pci-0000:00:14.0"}, {"port_chain", "4"}, {"speed", 480},
                                        {"fw_version", "1.6.4"}, {"update_version", "1.7.0"}, {"boot_nack_ms", 0},
                                        {"dfu_enter_ms", 1000}, {"dfu_apply_ms", 1000}}));
        m_ctrl = std::make_unique<DeviceController>(*m_bus.backend);
        m_ctrl->startMonitoring();
        m_ctrl->enumerateDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!t1Id().isEmpty(), 20000);
        QTest::qWait(100);
    }

    void cleanup()
    {
        m_ctrl.reset();
        m_bus.stop();
    }

    void t1Update()
    {
        const QString bundle = m_work.filePath("t1.pfa");
        QVERIFY(BundleBuilder::standard({{"audio.img", QByteArray(3000, 'a')}}, "IMAGE=audio.img\n").write(bundle));
        QList<State> states;
        connect(m_ctrl.get(), &DeviceController::fwUpgradeStateChanged, this,
                [&states](const QString &, State s) { states.append(s); });
        QSignalSpy errors(m_ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
        const QString id = t1Id();
        m_ctrl->startFwUpgrade(id, bundle);
        m_ctrl->sendFwUpgrade(id);
        QTRY_VERIFY_WITH_TIMEOUT(states.contains(State::Done), 30000);
        QCOMPARE(errors.count(), 0);
        // A bar back before the procedure's fixed wait is over resets the state on its return
        // (a slow machine, a sanitizer build): None between Blackboxed and Done.
        const qsizetype back = states.indexOf(State::None);
        if (back > 0 && states.value(back - 1) == State::Blackboxed && states.value(back + 1) == State::Done)
            states.removeAt(back);
        QCOMPARE(states, (QList<State>{State::Pending, State::VerifyingArchive, State::StartingDFUMode, State::Uploading,
                                       State::Blackboxed, State::Done}));
        QCOMPARE(m_emu->state("t1").value("fw_version").toString(), QStringLiteral("1.7.0"));
        QTRY_VERIFY_WITH_TIMEOUT(!t1Id().isEmpty(), 20000); // back in the controller's list
    }

    void barNeverEntersDfu()
    {
        const QString bundle = m_work.filePath("t1b.pfa");
        QVERIFY(BundleBuilder::standard({{"audio.img", QByteArray(100, 'a')}}, "IMAGE=audio.img\n").write(bundle));
        QVERIFY(m_emu->fault("t1", "dfu_never_enter"));
        QSignalSpy errors(m_ctrl.get(), &DeviceController::fwUpgradeErrorOccured);
        QSignalSpy locks(m_ctrl.get(), &DeviceController::deviceLockChanged);
        const QString id = t1Id();
        m_ctrl->startFwUpgrade(id, bundle);
        m_ctrl->sendFwUpgrade(id);
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 30000);
        QTest::qWait(500);
        QCOMPARE(errors.count(), 1);
        // Locked for the DFU restart, and unlocked again since the bar never left.
        QVERIFY(locks.count() >= 2);
        QCOMPARE(locks.first().at(1).toBool(), true);
        QCOMPARE(locks.last().at(1).toBool(), false);
        QCOMPARE(m_emu->state("t1").value("fw_version").toString(), QStringLiteral("1.6.4"));
    }
};

QTEST_MAIN(TestBarDeviceDfu)
#include "test_bardevice_dfu.moc"

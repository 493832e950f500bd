// The bar's update procedure against the emulator and the dfu-util stand-in, with the device
// model's part played by hooks: states, texts, the camera step's place, the bootloader pin.

#include "firmware/bardfu.h"
#include "support/bundlebuilder.h"
#include "support/dfubus.h"

#include <QMutex>
#include <QThread>
#include <QtTest>

using State = zmd::fw::UpgradeState;

namespace {
QJsonObject bar(const QString &model, const QString &id, const QString &pid, const QString &serial)
{
    return QJsonObject{{"model", model}, {"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"serial", serial},
                       {"controller", "pci-0000:00:14.0"}, {"port_chain", "4"}, {"speed", 480},
                       {"fw_version", "1.6.4"}, {"update_version", "1.7.0"}, {"boot_nack_ms", 0},
                       {"dfu_enter_ms", 1000}, {"dfu_apply_ms", 1000}};
}
} // namespace

// Each slot gets a bus started by init() and stopped by cleanup(), so devices plugged or faulted
// in one test never reach the next. m_emu is borrowed from m_bus and is only valid between the
// two.
class TestBarDfu : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    DfuBus m_bus;
    Emulator *m_emu = nullptr;

    // The hooks fill this from the worker thread, so each append takes the lock. The tests read it
    // without the lock only after run() has seen the worker finish. laterRuns is bumped on the
    // test thread by the deferred timers, and context owns those timers, so a deferred step never
    // fires once its record is gone.
    struct Record {
        QMutex lock;
        QList<State> states;
        QList<int> progress;
        QStringList errors;
        QStringList cameraImages;
        int sessions = 0;
        int laterRuns = 0;
        QObject context; // deferred steps end with the record
    };

    // The static counter gives every bundle a new file name in the shared temporary directory, so
    // a data row never overwrites a bundle an earlier row still uses. If the bundle cannot be
    // written, qFatal ends the whole run instead of letting the job read a missing file.
    QString bundle(const QByteArray &metadata, const QList<QPair<QByteArray, QByteArray>> &images)
    {
        static int n = 0;
        const QString path = m_work.filePath(QStringLiteral("bar%1.pfa").arg(++n));
        if (!BundleBuilder::standard(images, metadata).write(path))
            qFatal("cannot write bundle");
        return path;
    }

    // Runs the procedure on a worker, as the logical device does; hooks record what it asks.
    void run(const fwupdate::BarDfuJob &job, Record &rec, const QString &barId, bool cameraOk = true)
    {
        // setComponent and deviceWillRestart are accepted and ignored; the other hooks either
        // record what the procedure asks or act on the emulated bus.
        fwupdate::BarDfuHooks hooks;
        hooks.setState = [&rec](State s) { QMutexLocker l(&rec.lock); rec.states.append(s); };
        hooks.setComponent = [](const QString &) {};
        hooks.progress = [&rec](int p) { QMutexLocker l(&rec.lock); rec.progress.append(p); };
        hooks.reportError = [&rec](const QString &e) { QMutexLocker l(&rec.lock); rec.errors.append(e); };
        hooks.startSession = [&rec] { QMutexLocker l(&rec.lock); ++rec.sessions; };
        hooks.deviceWillRestart = [] {};
        usb::Backend *backend = m_bus.backend.get();
        // Succeeds only if the bar's HID node opens and both command bytes are accepted by the
        // write. Any other outcome reports failure to the procedure.
        hooks.startDfuMode = [backend, barId] {
            auto handle = backend->hidOpen(barId + "/hid0");
            const std::uint8_t cmd[2] = {0x03, 0x01};
            return handle && handle->write(cmd, 2) == 2;
        };
        // Only the file name is kept, so rows can compare against the bundle's entry names
        // whatever directory the procedure unpacks to. Returning cameraOk lets the camera-fails
        // row make this step fail.
        hooks.updateCamera = [&rec, cameraOk](const QString &image) {
            QMutexLocker l(&rec.lock);
            rec.cameraImages.append(QFileInfo(image).fileName());
            return cameraOk;
        };
        QObject *context = &rec.context;
        // The worker thread runs a plain function with no event loop, so the timer is armed on the
        // context's thread instead. That is the test thread, whose loop qWaitFor spins. laterRuns
        // counts deferred steps that actually ran.
        hooks.later = [context, &rec](int ms, std::function<void()> fn) {
            QMetaObject::invokeMethod(context, [context, ms, fn, &rec] {
                QTimer::singleShot(ms, context, [fn, &rec] { fn(); ++rec.laterRuns; });
            }, Qt::QueuedConnection);
        };
        // job and hooks are copied into the thread, but the hooks hold rec by reference, so rec
        // must outlive the worker. run() waits up to 60 s for the worker to finish before
        // returning.
        QThread *worker = QThread::create([job, hooks] { fwupdate::runBarDfuUpdate(job, hooks); });
        worker->start();
        QVERIFY(QTest::qWaitFor([worker] { return worker->isFinished(); }, 60000));
        delete worker;
    }

private slots:
    void init()
    {
        QVERIFY(m_bus.start());
        m_emu = m_bus.emu.get();
    }

    void cleanup() { m_bus.stop(); }

    // The text is "T" plus the first number in the name, not the number after a "T". For example,
    // "Sonra 12 T4" gives "T12". A name with no digits gives an empty string.
    void modelText()
    {
        QCOMPARE(fwupdate::barModelText("Zorvi Sonra T3 Camera"), QStringLiteral("T3"));
        QCOMPARE(fwupdate::barModelText("Sonra 12 T4"), QStringLiteral("T12"));
        QCOMPARE(fwupdate::barModelText("Sonra Camera"), QString());
    }

    // Pinned by serial, or by port path when the bar has no serial.
    void t1Update_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("by-serial") << "ST1C0007";
        QTest::newRow("by-port-path") << "";
    }
    void t1Update()
    {
        QFETCH(QString, serial);
        // Removing the key makes the emulated bar serial-less. The job then carries an empty
        // serial and port "4", matching port_chain in bar().
        QJsonObject t1 = bar("sonra-t1", "t1", "4060", serial);
        if (serial.isEmpty())
            t1.remove("serial");
        QVERIFY(m_emu->plug(t1));
        Record rec;
        const QString path = bundle("IMAGE=audio.img\nCAMERAIMAGE=cam.bin\n", {{"audio.img", QByteArray(1000, 'T')}, {"cam.bin", "C"}});
        // The third and fourth job fields are false and empty here, where cameraStep passes true
        // and a camera name.
        run({path, "4060", false, QString(), {serial, "4"}}, rec, "t1");
        QCOMPARE(rec.errors, QStringList());
        // Exactly one deferred step is expected; the state list is compared only after it has run.
        QVERIFY(QTest::qWaitFor([&rec] { return rec.laterRuns == 1; }, 10000));
        QCOMPARE(rec.states, (QList<State>{State::VerifyingArchive, State::StartingDFUMode, State::Uploading,
                                           State::Blackboxed, State::Done}));
        QCOMPARE(rec.cameraImages, QStringList()); // T1: no camera step
        QCOMPARE(rec.sessions, 1);
        // The stand-in reports 102 % for a 1000-byte image: clamped.
        QVERIFY(!rec.progress.isEmpty());
        // Only the largest report is checked, not the order of the reports.
        QCOMPARE(*std::max_element(rec.progress.cbegin(), rec.progress.cend()), 100);
        // The emulator applies the new version on its own schedule, so the check polls for it.
        QVERIFY(QTest::qWaitFor([this] { return m_emu->state("t1").value("fw_version").toString() == "1.7.0"; }, 10000));
    }

    // Which camera image the camera step gets, if any, and what follows.
    void cameraStep_data()
    {
        QTest::addColumn<QString>("cameraName");
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<bool>("cameraOk");
        QTest::addColumn<QStringList>("cameraImages");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("dfuRequests");
        const QByteArray both = "IMAGE=audio.img\nCAMERAIMAGE=cam.bin\nCAMERAIMAGE_T3=cam3.bin\n";
        // The bundle names both a generic and a T3 camera image. The model text "T3" selects
        // CAMERAIMAGE_T3, while a T2 name finds no CAMERAIMAGE_T2 key and falls back to
        // CAMERAIMAGE.
        QTest::newRow("t3-image") << "Zorvi Sonra T3 Camera" << both << true << QStringList{"cam3.bin"} << QStringList() << 1;
        QTest::newRow("t2-image") << "Zorvi Sonra T2 Camera" << both << true << QStringList{"cam.bin"} << QStringList() << 1;
        QTest::newRow("no-camera-image") << "Zorvi Sonra T2 Camera" << QByteArray("IMAGE=audio.img\n") << true << QStringList()
                                         << QStringList() << 1;
        // A metadata name that is not a verified top-level file is never handed on.
        QTest::newRow("path-in-metadata") << "Zorvi Sonra T2 Camera" << QByteArray("IMAGE=audio.img\nCAMERAIMAGE=../cam.bin\n")
                                          << true << QStringList() << QStringList() << 1;
        // dfuRequests is 0 in this row and the next: a failed or impossible camera step stops the
        // procedure before it asks the bar to enter DFU mode.
        QTest::newRow("camera-fails") << "Zorvi Sonra T3 Camera" << both << false << QStringList{"cam3.bin"}
                                      << QStringList{"Couldn't complete camera upgrade. Please try again."} << 0;
        // "Zorvi Sonra Camera" has no digits, so the model text is empty and no camera image is
        // chosen.
        QTest::newRow("unknown-model") << "Zorvi Sonra Camera" << both << true << QStringList()
                                       << QStringList{"Couldn't determine the device model."} << 0;
    }
    void cameraStep()
    {
        QFETCH(QString, cameraName);
        QFETCH(QByteArray, metadata);
        QFETCH(bool, cameraOk);
        QFETCH(QStringList, cameraImages);
        QFETCH(QStringList, errors);
        QFETCH(int, dfuRequests);
        QVERIFY(m_emu->plug(bar("sonra-t3-audio", "t3", "4074", "ST3B0042")));
        Record rec;
        // The bundle always carries all three files; only the metadata decides which one is named.
        const QString path = bundle(metadata, {{"audio.img", "AUDIO"}, {"cam.bin", "C2"}, {"cam3.bin", "C3"}});
        run({path, "4074", true, cameraName, {"ST3B0042", "4"}}, rec, "t3", cameraOk);
        QCOMPARE(rec.cameraImages, cameraImages);
        QCOMPARE(rec.errors, errors);
        // The emulator counts DFU requests itself, showing whether the audio update was started at
        // all.
        QCOMPARE(m_emu->state("t3").value("counters").toObject().value("dfu_requests").toInt(), dfuRequests);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("never-enters-dfu") << "dfu_never_enter"
                                          << "The USB download gadget hasn't connected\nWait a few minutes, then power cycle the device";
        QTest::newRow("transfer-error") << "dfu_transfer_error" << "An error occurred during download (exit code 74)\nPlease power cycle the device.";
        // An empty fault selects the stray bootloader plug in failures() instead of an injected
        // emulator fault.
        QTest::newRow("second-bootloader") << "" << "Another DFU device (3f5b:4061) is attached. Disconnect it and try again.";
    }
    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QVERIFY(m_emu->plug(bar("sonra-t1", "t1", "4060", "ST1C0007")));
        // The stray device shares the bar's serial but sits on port chain "9", so the only
        // difference from the bar is its place on the bus.
        if (fault.isEmpty())
            QVERIFY(m_emu->plug(QJsonObject{{"model", "dfu-bootloader"}, {"id", "stray"}, {"serial", "ST1C0007"},
                                            {"controller", "pci-0000:00:14.0"}, {"port_chain", "9"}}));
        else
            QVERIFY(m_emu->fault("t1", fault, {{"at", 0}}));
        Record rec;
        run({bundle("IMAGE=audio.img\n", {{"audio.img", "AUDIO"}}), "4060", false, QString(), {"ST1C0007", "4"}}, rec, "t1");
        // On every failure there is exactly one error text, the firmware stays at 1.6.4, and
        // Blackboxed is never reached.
        QCOMPARE(rec.errors, QStringList{error});
        QCOMPARE(m_emu->state("t1").value("fw_version").toString(), QStringLiteral("1.6.4"));
        QVERIFY(!rec.states.contains(State::Blackboxed));
    }
};

QTEST_MAIN(TestBarDfu)
#include "test_bardfu.moc"

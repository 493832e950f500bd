// The update manager's fixed mappings: audio and camera phase numbers, the audio transfer
// share, the downgrade rule; and its refusals before any device work: a device whose update
// lock another updater holds, and a bundle that is read on the pool, never on the caller's thread.

#include "viewmodels/audioupdatestep.h"
#include "viewmodels/diagnosticupdatermanager.h"

#include "support/bundlebuilder.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <unistd.h>

class TestUpdaterManager : public QObject {
    Q_OBJECT
private slots:
    void audioPhaseNumbers_data();
    void audioPhaseNumbers();
    void cameraPhases_data();
    void cameraPhases();
    void audioTransferShare_data();
    void audioTransferShare();
    void downgradeRule_data();
    void downgradeRule();
    void refusalsWithoutDevice();
    void heldLockRefusesTheStart_data();
    void heldLockRefusesTheStart();
    void bundleIsReadOffTheCallersThread();
};

// Each row gives an AudioUpdateStep value, the phase number it should show, and the seconds
// expected for that number. Idle and ExtractingFirmware both show 0, Failed shows -1, and the
// transfer phase 2 expects 120 seconds.
void TestUpdaterManager::audioPhaseNumbers_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("expected");
    QTest::newRow("idle") << int(AudioUpdateStep::Idle) << 0 << 0;
    QTest::newRow("extracting") << int(AudioUpdateStep::ExtractingFirmware) << 0 << 0;
    QTest::newRow("entering DFU") << int(AudioUpdateStep::EnteringDFU) << 1 << 25;
    QTest::newRow("transfer") << int(AudioUpdateStep::TransferringFirmware) << 2 << 120;
    QTest::newRow("applying") << int(AudioUpdateStep::ApplyingFirmware) << 3 << 65;
    QTest::newRow("reconnect") << int(AudioUpdateStep::WaitingForReconnect) << 4 << 150;
    QTest::newRow("complete") << int(AudioUpdateStep::Complete) << 5 << 0;
    QTest::newRow("failed") << int(AudioUpdateStep::Failed) << -1 << 0;
}

void TestUpdaterManager::audioPhaseNumbers()
{
    QFETCH(int, phase);
    QFETCH(int, number);
    QFETCH(int, expected);
    QCOMPARE(DiagnosticUpdaterManager::audioPhaseNumber(phase), number);
    // The seconds lookup is fed the row's phase number, not the step, so it is checked as a table
    // keyed by display number: 2 gives 120, while 0, 5 and -1 give 0.
    QCOMPARE(DiagnosticUpdaterManager::expectedSecondsForAudioPhase(number), expected);
}

// Extracting and Preparing share number 1 and one text. Failed and Idle hand back the text the
// caller passed, which here is always "given", with -1 and 0.
void TestUpdaterManager::cameraPhases_data()
{
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("status");
    using P = CameraFirmwareUpdater;
    QTest::newRow("extracting") << int(P::Extracting) << 1 << "Extracting firmware...";
    QTest::newRow("preparing") << int(P::Preparing) << 1 << "Extracting firmware...";
    QTest::newRow("transferring") << int(P::Transferring) << 2 << "Transferring to device";
    QTest::newRow("applying") << int(P::Applying) << 3 << "Installing firmware";
    QTest::newRow("complete") << int(P::Complete) << 4 << "Device rebooting...";
    QTest::newRow("failed keeps its text") << int(P::Failed) << -1 << "given";
    QTest::newRow("idle keeps its text") << int(P::Idle) << 0 << "given";
}

void TestUpdaterManager::cameraPhases()
{
    QFETCH(int, phase);
    QFETCH(int, number);
    QFETCH(QString, status);
    // cameraPhaseDisplay returns the number and the text together; its second argument is the text
    // kept for phases that have none of their own.
    const auto [n, text] =
        DiagnosticUpdaterManager::cameraPhaseDisplay(CameraFirmwareUpdater::Phase(phase), QStringLiteral("given"));
    QCOMPARE(n, number);
    QCOMPARE(text, status);
}

// Only overall audio progress from 25 to 74 yields a transfer share; 24 and 75 give an empty
// optional, read here as -1. The rows fit (progress - 25) * 2: 50 gives 25 * 2 = 50, and 74 gives
// 49 * 2 = 98.
void TestUpdaterManager::audioTransferShare_data()
{
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("share"); // -1: none
    QTest::newRow("24") << 24 << -1;
    QTest::newRow("25") << 25 << 0;
    QTest::newRow("50") << 50 << 50;
    QTest::newRow("74") << 74 << 98;
    QTest::newRow("75") << 75 << -1;
}

void TestUpdaterManager::audioTransferShare()
{
    QFETCH(int, progress);
    QFETCH(int, share);
    QCOMPARE(DiagnosticUpdaterManager::audioTransferPercent(progress).value_or(-1), share);
}

void TestUpdaterManager::downgradeRule_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<bool>("blocked");
    QTest::newRow("1.9.2 -> 1.8.5") << "1.9.2" << "1.8.5" << true;
    QTest::newRow("1.9.0 -> 1.8.99") << "1.9.0" << "1.8.99" << true;
    QTest::newRow("1.8.0 -> 1.8.5") << "1.8.0" << "1.8.5" << false;
    QTest::newRow("1.9.2 -> 1.9.0") << "1.9.2" << "1.9.0" << false;
    QTest::newRow("2.0 -> 1.9.1") << "2.0" << "1.9.1" << false;
    QTest::newRow("current empty") << "" << "1.0.0" << false;
    QTest::newRow("current not a version") << "abc" << "1.0.0" << false;
    QTest::newRow("bundle not a version") << "1.9.2" << "latest" << false;
}

void TestUpdaterManager::downgradeRule()
{
    QFETCH(QString, current);
    QFETCH(QString, bundle);
    QFETCH(bool, blocked);
    QCOMPARE(DiagnosticUpdaterManager::isDowngradeBlocked(current, bundle), blocked);
}

void TestUpdaterManager::refusalsWithoutDevice()
{
    // Both constructor arguments are null, so there is no controller and no device view model to
    // start anything on.
    DiagnosticUpdaterManager manager(nullptr, nullptr);
    QSignalSpy bar(&manager, &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    QSignalSpy camera(&manager, &DiagnosticUpdaterManager::cameraUpdateErrorOccurred);
    // The two-argument bar start fails on the missing controller and the one-argument start fails
    // on the missing view model. The spy keeps them in call order, so index 0 holds the first
    // call's message.
    manager.startBarUpdate(QStringLiteral("x.pfa"), QStringLiteral("1-2"));
    manager.startBarUpdate(QStringLiteral("x.pfa"));
    manager.startCameraUpdate(QStringLiteral("x.bin"));
    QCOMPARE(bar.size(), 2);
    QCOMPARE(bar.at(0).at(0).toString(), QStringLiteral("Controller not initialized"));
    QCOMPARE(bar.at(1).at(0).toString(), QStringLiteral("Cannot start bar update: DeviceViewModel is null"));
    QCOMPARE(camera.size(), 1);
    QCOMPARE(camera.at(0).at(0).toString(), QStringLiteral("Cannot start camera update: DeviceViewModel is null"));
    QVERIFY(!manager.isBarUpdateRunning());
    QVERIFY(!manager.isCameraUpdateRunning());
    // Lists without devices name their emptiness.
    QCOMPARE(manager.getAvailableCameraDevices(), QStringList{QStringLiteral("No video devices available")});
    QCOMPARE(manager.getAvailableBarDevices(), QStringList{QStringLiteral("No bar devices available")});
    // Index 0 gives an empty id even though the list has an entry at 0, because that entry is the
    // placeholder text, not a device.
    QCOMPARE(manager.getCameraDeviceIdByIndex(0), QString());
    QCOMPARE(manager.getCameraDeviceIdByIndex(1), QString());
}

void TestUpdaterManager::heldLockRefusesTheStart_data()
{
    QTest::addColumn<QString>("start");
    QTest::newRow("camera") << "camera";
    QTest::newRow("audio") << "audio";
}

// Runs once per row. A camera start goes through startCameraUpdate and reports on
// cameraUpdateErrorOccurred; an audio start goes through startUpdate and reports on
// updateErrorOccurred.
void TestUpdaterManager::heldLockRefusesTheStart()
{
    QFETCH(QString, start);
    QTemporaryDir locks;
    // Each row gets its own empty lock directory through ZVX_LOCK_DIR, so the rows do not share
    // lock files.
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(locks.path()));
    const QString id = QStringLiteral("00120000_2");
    DiagnosticUpdaterManager manager(nullptr, nullptr);
    QSignalSpy audio(&manager, &DiagnosticUpdaterManager::updateErrorOccurred);
    QSignalSpy camera(&manager, &DiagnosticUpdaterManager::cameraUpdateErrorOccurred);
    QSignalSpy &errors = start == QLatin1String("camera") ? camera : audio;
    auto begin = [&] {
        if (start == QLatin1String("camera"))
            manager.startCameraUpdate(QStringLiteral("absent.bin"), id);
        else
            manager.startUpdate(QStringLiteral("absent.pfa"), id);
    };

    // Another updater (the command line, another user) holds the device.
    zmd::DeviceLock other;
    // The holding lock is taken in this same process, which is why the expected message names this
    // test's own pid.
    QCOMPARE(other.acquire(id, 0), zmd::DeviceLock::Result::Acquired);
    // The refusal is reported before the start returns, so the count is checked at once, without
    // waiting, and neither run flag is left set.
    begin();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("%1 is busy: another firmware update (process %2) is updating it. Wait for it to finish, "
                            "then try again.")
                 .arg(id)
                 .arg(::getpid()));
    QVERIFY(!manager.isRunning());
    QVERIFY(!manager.isCameraUpdateRunning());

    // Free: the start goes on (and fails for want of the device and the file), and whatever
    // way it ended, it leaves the lock free.
    other.release();
    // With the lock free, the start goes ahead and fails later for want of the device and the
    // file. That failure may arrive after the start returns, hence the wait of up to 10 seconds,
    // and its text must not be the busy message.
    begin();
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 2, 10000);
    QVERIFY(!errors.at(1).at(0).toString().contains(QLatin1String("busy")));
    QTRY_VERIFY(!manager.isRunning() && !manager.isCameraUpdateRunning());
    // Acquiring the lock again succeeds only if the manager gave it back after its failed run.
    QCOMPARE(other.acquire(id, 0), zmd::DeviceLock::Result::Acquired);
    qunsetenv("ZVX_LOCK_DIR");
}

void TestUpdaterManager::bundleIsReadOffTheCallersThread()
{
    QTemporaryDir work;
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(work.path()));
    const QString bundle = work.filePath(QStringLiteral("older.pfa"));
    // A bundle with a 5000-byte image and FW_VERSION 1.9.2; reading that version is the pool work
    // the test holds back.
    QVERIFY(BundleBuilder::standard({{"audio.img", QByteArray(5000, 'A')}}, "IMAGE=audio.img\nFW_VERSION=1.9.2\n")
                .write(bundle));
    // Every pool thread held: the version read cannot finish until they are let go.
    QThreadPool *pool = QThreadPool::globalInstance();
    // The semaphore starts at 0, so every task blocks in acquire. Each task that gets through
    // releases again, so one release lets them all through in turn.
    auto gate = std::make_shared<QSemaphore>(0);
    // One task per pool thread fills the whole pool, so any task the manager queues cannot run
    // until the gate opens.
    for (int i = 0; i < pool->maxThreadCount(); ++i)
        pool->start([gate] {
            gate->acquire();
            gate->release();
        });
    // Opens the gate on every way out of the test, including a failed check that returns early, so
    // the pool is not left blocked.
    const auto release = qScopeGuard([gate] { gate->release(); });
    DiagnosticUpdaterManager manager(nullptr, nullptr);
    QSignalSpy errors(&manager, &DiagnosticUpdaterManager::updateErrorOccurred);
    // startUpdate returns with the run marked as going while the version read waits in the pool's
    // queue.
    manager.startUpdate(bundle, QStringLiteral("00120000_2"));
    // Started and waiting for the pool: the caller's thread serves its events meanwhile.
    QVERIFY(manager.isRunning());
    // Serves the caller's events for 300 ms. No error in that time shows the caller's thread did
    // not do the read itself.
    QTest::qWait(300);
    QCOMPARE(errors.size(), 0);
    QVERIFY(manager.isRunning());
    // A stop while the file is read ends the run; the late answer starts nothing.
    manager.stopUpdate();
    QVERIFY(!manager.isRunning());
    gate->release();
    QVERIFY(pool->waitForDone(30000));
    // The read's result comes back as an event on the caller's thread. The test serves events
    // briefly before checking that no error came and the stopped run stayed stopped.
    QTest::qWait(200); // the answer's delivery
    QCOMPARE(errors.size(), 0);
    QVERIFY(!manager.isRunning());
    qunsetenv("ZVX_LOCK_DIR");
}

// Builds a QCoreApplication, so the slots run without any GUI.
QTEST_GUILESS_MAIN(TestUpdaterManager)
#include "test_updatermanager.moc"

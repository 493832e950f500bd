// The update manager's fixed mappings: audio and camera phase numbers, the audio transfer
// share, the downgrade rule; and its refusals before any device work.

#include "viewmodels/audioupdatestep.h"
#include "viewmodels/diagnosticupdatermanager.h"

#include <QSignalSpy>
#include <QtTest>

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
};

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
    QCOMPARE(DiagnosticUpdaterManager::expectedSecondsForAudioPhase(number), expected);
}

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
    const auto [n, text] =
        DiagnosticUpdaterManager::cameraPhaseDisplay(CameraFirmwareUpdater::Phase(phase), QStringLiteral("given"));
    QCOMPARE(n, number);
    QCOMPARE(text, status);
}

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
    DiagnosticUpdaterManager manager(nullptr, nullptr);
    QSignalSpy bar(&manager, &DiagnosticUpdaterManager::barUpdateErrorOccurred);
    QSignalSpy camera(&manager, &DiagnosticUpdaterManager::cameraUpdateErrorOccurred);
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
    QCOMPARE(manager.getCameraDeviceIdByIndex(0), QString());
    QCOMPARE(manager.getCameraDeviceIdByIndex(1), QString());
}

QTEST_GUILESS_MAIN(TestUpdaterManager)
#include "test_updatermanager.moc"

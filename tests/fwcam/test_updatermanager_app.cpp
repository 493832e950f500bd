// The update manager as the application wires it: its one-argument starts update the device
// selected in the application's device view model, here a camera on the emulator; and the
// per-device firmware dialog's start, which another updater's lock on the device refuses.

#include "mainapplication.h"
#include "support/throwawayprofile.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/devicelock.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <unistd.h>

// Drives an application that is already built; main owns both the application and the image file
// and passes them in.
class TestUpdaterManagerApp : public QObject {
    Q_OBJECT
public:
    TestUpdaterManagerApp(MainApplication *app, QString image) : m_app(app), m_image(std::move(image)) {}

private slots:
    void oneArgumentStartUsesSelectedDevice();
    void heldLockRefusesTheDeviceDialog();

private:
    MainApplication *m_app;
    QString m_image;
};

void TestUpdaterManagerApp::oneArgumentStartUsesSelectedDevice()
{
    // The manager is found among the application's child objects, so the test uses the instance
    // the application itself created.
    auto *manager = m_app->findChild<DiagnosticUpdaterManager *>();
    QVERIFY(manager);
    DeviceViewModel *vm = m_app->deviceViewModel();
    DeviceController *ctrl = m_app->deviceController();
    QSignalSpy errors(manager, &DiagnosticUpdaterManager::cameraUpdateErrorOccurred);
    QSignalSpy done(manager, &DiagnosticUpdaterManager::cameraUpdateCompleted);

    // Nothing selected yet: the view model is there and says so.
    manager->startCameraUpdate(m_image);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Cannot start camera update: No device selected"));

    // The emulator's scene holds one camera, so the test waits up to 20 seconds for the
    // controller's list to hold exactly one id.
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    QTRY_COMPARE_WITH_TIMEOUT(ctrl->getDeviceIds().size(), 1, 20000);
    const QString id = ctrl->getDeviceIds().at(0);
    auto version = [ctrl, id] {
        return ctrl->getDetails(id).value("fw_info").toMap().value("fw_version").toString();
    };
    // Selection waits until the controller reports the scene's starting version, 1.1.4. This
    // ensures the details are loaded and the later change to 1.1.5 can be told apart.
    QTRY_COMPARE_WITH_TIMEOUT(version(), QStringLiteral("1.1.4"), 20000);
    vm->deviceSelected(id, false);
    // The view model's id property follows the selection only after events are processed, hence
    // the retrying compare.
    QTRY_COMPARE(vm->property("id").toString(), id);

    manager->startCameraUpdate(m_image);
    // The earlier refusal already counts as one error, so a total of 2 means this start produced
    // exactly one outcome; the next lines require it to be a completion.
    QTRY_COMPARE_WITH_TIMEOUT(done.count() + errors.count(), 2, 30000);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(done.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(version(), QStringLiteral("1.1.5"), 20000);
}

// Depends on the previous slot having selected the camera, since QtTest runs slots in the order
// they are declared.
void TestUpdaterManagerApp::heldLockRefusesTheDeviceDialog()
{
    QTemporaryDir locks;
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(locks.path()));
    DeviceViewModel *vm = m_app->deviceViewModel();
    DeviceController *ctrl = m_app->deviceController();
    QTRY_VERIFY_WITH_TIMEOUT(!vm->property("id").toString().isEmpty(), 20000);
    // Waits out any firmware update still running from the previous slot, so this start meets only
    // the held lock.
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->isFwUpdateInProgress(), 30000);
    const QString id = vm->property("id").toString();
    auto received = [ctrl, id] { return ctrl->getDetails(id).value("fw_info").toMap().value("fw_version").toString(); };
    const QString before = received();

    // A command line (of any user) is updating the camera.
    zmd::DeviceLock other;
    // The lock is keyed by the camera's serial from the scene, not by the controller's device id.
    QCOMPARE(other.acquire(QStringLiteral("LK4A0012"), 0), zmd::DeviceLock::Result::Acquired);
    QSignalSpy errors(vm, SIGNAL(fwUpgradeErrorOccured()));
    QSignalSpy states(ctrl, &DeviceController::fwUpgradeStateChanged);
    // The dialog flow picks the file and then sends it. The refusal is emitted before these calls
    // return, so the error count is checked without waiting.
    vm->startFwUpgrade(QUrl::fromLocalFile(m_image));
    vm->sendFwUpgrade();
    QCOMPARE(errors.size(), 1);
    // The message names the device by its product name rather than its id, with this process's pid
    // as the holder.
    QCOMPARE(vm->property("lastErrorString").toString(),
             QStringLiteral("Lumo K4 is busy: another firmware update (process %1) is updating it. Wait for it to "
                            "finish, then try again.")
                 .arg(::getpid()));
    // Nothing reached the camera: no upgrade state, no new version.
    QTest::qWait(500);
    QCOMPARE(states.size(), 0);
    QCOMPARE(received(), before);
    // Turns upgrade mode off so the view model is not left in the dialog's state.
    vm->setProperty("fwUpgradeModeActive", false);
    qunsetenv("ZVX_LOCK_DIR");
}

int main(int argc, char **argv)
{
    // The scene, the socket and the image all live in this throwaway profile directory; main
    // returns 1 if it cannot be set up.
    QTemporaryDir profile;
    if (!useThrowAwayProfile(profile))
        return 1;

    // The bus must be up before the application connects to it: one K4 camera.
    const QJsonObject camera{{"model", "camera"}, {"id", "cam1"}, {"vid", "3f5b"}, {"pid", "4068"},
                             {"product", "Zorvi Lumo K4 Camera"}, {"serial", "LK4A0012"},
                             {"controller", "pci-0000:00:14.0"}, {"port_chain", "2"}, {"speed", 5000},
                             {"firmware", QJsonObject{{"version", "1.1.4"}}}, {"install_ms", 2000},
                             {"restart_ms", 3000}, {"plugged", true}};
    const QString scene = profile.filePath("scene.json");
    const QString socket = profile.filePath("vbus.sock");
    const QString image = profile.filePath("camera.bin");
    {
        QFile f(scene);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(QJsonDocument(QJsonObject{{"name", "one camera"}, {"devices", QJsonArray{camera}}}).toJson());
        QFile i(image);
        if (!i.open(QIODevice::WriteOnly))
            return 1;
        // A firmware image of 64 * 1024 + 9 = 65545 bytes, all the same byte.
        i.write(QByteArray(64 * 1024 + 9, '\x3c'));
    }
    qint64 pid = 0;
    const QString devsim = qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-devsim");
    // Started detached, with its pid kept, so it can be sent SIGTERM once the tests are done.
    if (!QProcess::startDetached(devsim, {"--socket", socket, "--scene", scene}, QString(), &pid))
        return 1;
    // Generous: an instrumented emulator on a loaded machine starts slowly.
    for (int i = 0; i < 3000 && !QFile::exists(socket); ++i)
        QThread::msleep(10);

    QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));
    // Keeps the application running even though no window is ever shown or closed.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const QByteArray vbus = QFile::encodeName(socket);
    // appArgc counts the program name, --vbus and the socket path; appArgv ends with the null
    // entry that argv arrays carry.
    int appArgc = 3;
    char arg0[] = "zvx", arg1[] = "--vbus";
    char *appArgv[] = {arg0, arg1, const_cast<char *>(vbus.constData()), nullptr};
    int result = 1;
    {
        // Scoped so the application is destroyed before the emulator is stopped.
        MainApplication app(appArgc, appArgv);
        TestUpdaterManagerApp test(&app, image);
        Q_UNUSED(argc);
        // QTest sees only the program name, so arguments given to this binary do not reach it.
        result = QTest::qExec(&test, 1, argv);
    }
    ::kill(pid_t(pid), SIGTERM);
    return result;
}

#include "test_updatermanager_app.moc"

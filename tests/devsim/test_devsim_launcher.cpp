// zvx --simulate: the launcher starts the emulator on a private socket and nothing of it
// outlives the program, whether it ends normally or is killed.

#include "busclient.h"
#include "shell/devsimlauncher.h"

#include <QtTest>

#include <csignal>

namespace {
QString binary(const char *name)
{
    // Built programs are taken from the bin folder under ZVX_BINARY_DIR.
    return qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/") + QLatin1String(name);
}

// Live processes whose command line mentions text.
QList<qint64> processesMentioning(const QString &text)
{
    QList<qint64> pids;
    // Only numeric /proc entries are processes, so names such as self are skipped, and so is the
    // test's own process.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        if (!ok || pid == QCoreApplication::applicationPid())
            continue;
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(e));
        // cmdline separates arguments with NUL bytes, and turning them into spaces lets text match
        // anywhere in the line. A process that exits between the listing and the open fails to
        // open and is left out.
        if (f.open(QIODevice::ReadOnly) && f.readAll().replace('\0', ' ').contains(text.toUtf8()))
            pids.append(pid);
    }
    return pids;
}

bool noneWithin(const QString &text, int ms)
{
    const QDeadlineTimer deadline(ms);
    // The check polls every 20 ms and runs at least once even if the deadline has passed. It
    // returns false if matching processes are still alive at the deadline.
    while (!processesMentioning(text).isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QProcessEnvironment envWithRuntime(const QString &runtime)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The runtime folder is the test's temporary folder; the tests find the emulator by this path
    // in its command line.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.remove(QStringLiteral("ZVX_VBUS"));
    // The offscreen platform lets the program run without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}
} // namespace

class TestDevsimLauncher : public QObject {
    Q_OBJECT
private slots:
    void startAndStop();
    void missingProgram();
    void simulateListDevicesLeavesNothing();
    void killedProgramTakesEmulatorDown();
};

void TestDevsimLauncher::startAndStop()
{
    DevsimLauncher launcher;
    QString error;
    QVERIFY2(launcher.start(binary("zvx-devsim"), QStringLiteral("default"), &error), qPrintable(error));
    const QString socket = launcher.socketPath();
    QVERIFY(QFileInfo(socket).isAbsolute());
    // Private folder: only the user may enter it.
    QCOMPARE(QFileInfo(QFileInfo(socket).path()).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup),
             QFileDevice::Permissions());

    BusClient host;
    QVERIFY(host.connectTo(socket, QStringLiteral("host")));
    QStringList ids;
    for (const QJsonValue &d : host.welcome.value("devices").toArray())
        ids << d.toObject().value("id").toString();
    // cam1 and t3cam must both be among the devices the default scene lists in the host's welcome.
    QVERIFY2(ids.contains("cam1") && ids.contains("t3cam"), qPrintable(ids.join(',')));

    launcher.stop();
    QVERIFY(!launcher.isRunning());
    // stop removes the private folder as well as the socket inside it.
    QVERIFY(!QFileInfo::exists(QFileInfo(socket).path()));
}

void TestDevsimLauncher::missingProgram()
{
    DevsimLauncher launcher;
    QString error;
    QVERIFY(!launcher.start(QStringLiteral("/nonexistent/zvx-devsim"), QStringLiteral("default"), &error));
    QVERIFY2(error.contains("not found"), qPrintable(error));
}

void TestDevsimLauncher::simulateListDevicesLeavesNothing()
{
    QTemporaryDir runtime;
    // Only the owner gets rights on the runtime folder.
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess zvx;
    QProcessEnvironment env = envWithRuntime(runtime.path());
    // With no inherited logging rules, the stderr check below sees the default output.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    zvx.setProcessEnvironment(env);
    zvx.start(binary("zvx"), {QStringLiteral("--simulate"), QStringLiteral("--list-devices")});
    QVERIFY(zvx.waitForStarted(5000));
    bool emulatorSeen = false;
    const QDeadlineTimer deadline(60000);
    // The emulator may live only briefly, so its presence is sampled every 10 ms while waiting up
    // to 60 s for the program to finish.
    while (!zvx.waitForFinished(10) && !deadline.hasExpired())
        emulatorSeen = emulatorSeen || !processesMentioning(runtime.path()).isEmpty();
    QCOMPARE(zvx.state(), QProcess::NotRunning);
    QCOMPARE(zvx.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zvx.exitCode(), 0);
    QVERIFY(emulatorSeen);
    // The listing is not mixed with the emulator's own chatter.
    const QString err = QString::fromUtf8(zvx.readAllStandardError());
    const QString out = QString::fromUtf8(zvx.readAllStandardOutput());
    QVERIFY2(out.contains(QLatin1String("=== Connected Devices ===")), qPrintable(out + err));
    static const QRegularExpression emulatorLine(QStringLiteral("^devsim"), QRegularExpression::MultilineOption);
    QVERIFY2(!emulatorLine.match(err).hasMatch(), qPrintable(err));
    // After the program exits, its emulator has up to 20 s to go away, and no zvx-sim-* folder may
    // remain behind.
    QVERIFY(noneWithin(runtime.path(), 20000));
    QVERIFY(QDir(runtime.path()).entryList({QStringLiteral("zvx-sim-*")}, QDir::Dirs).isEmpty());
}

void TestDevsimLauncher::killedProgramTakesEmulatorDown()
{
    QTemporaryDir runtime;
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess zvx;
    zvx.setProcessEnvironment(envWithRuntime(runtime.path()));
    zvx.start(binary("zvx"), {QStringLiteral("--simulate"), QStringLiteral("--list-devices")});
    QVERIFY(zvx.waitForStarted(5000));
    // Wait for the emulator, then kill the program without giving it a chance to clean up.
    QDeadlineTimer deadline(20000);
    // Polls for up to 20 s until a process mentioning the runtime folder shows up.
    while (processesMentioning(runtime.path()).isEmpty() && !deadline.hasExpired())
        QThread::msleep(10);
    QVERIFY(!processesMentioning(runtime.path()).isEmpty());
    ::kill(pid_t(zvx.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the program's cleanup never runs. The emulator must notice this
    // and exit on its own within 20 s.
    QVERIFY(zvx.waitForFinished(5000));
    QVERIFY(noneWithin(runtime.path(), 20000));
}

QTEST_GUILESS_MAIN(TestDevsimLauncher)
#include "test_devsim_launcher.moc"

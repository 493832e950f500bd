/*
 * Runs the zvx-devsim emulator as a child process serving a Unix socket in a private temporary
 * folder, and stops it again. startIfRequested reads the shared app options, locates the helper,
 * calls start, and on success writes the socket path back into the options for the virtual bus.
 * start creates the folder, spawns the process, then polls until the socket accepts a connection,
 * the process exits, or a deadline passes. Every failure in start calls stop, which terminates,
 * kills if needed, deletes the process and removes the folder. The destructor also calls stop, so
 * the emulator never outlives its launcher.
 */
#include "shell/devsimlauncher.h"

#include "shell/appoptions.h"
#include "zorvimd/helperprogram.h"
#include "zorvimd/logging.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// Used twice, for waitForStarted and then for the socket deadline, so start can wait about 10 s in
// the worst case.
constexpr int kStartTimeoutMs = 5000;
// stop waits this long after terminate, and again after kill.
constexpr int kStopTimeoutMs = 2000;
} // namespace

// The scenes installed beside the emulator, by name.
QStringList DevsimLauncher::sceneNames(const QString &program)
{
    const QString dir = QFileInfo(program).absolutePath();
    QStringList names;
    // For a program at /a/b/bin/zvx-devsim this searches /a/b/share/... and then /a/share/....
    // Names are sorted within each folder, and a name found in the first folder is not repeated.
    for (const QString &folder : {dir + QStringLiteral("/../share/zvx-devsim/scenes"),
                                  dir + QStringLiteral("/../../share/zvx-devsim/scenes")})
        for (const QFileInfo &f : QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name))
            if (!names.contains(f.completeBaseName()))
                names << f.completeBaseName();
    return names;
}

DevsimLauncher::DevsimLauncher(QObject *parent) : QObject(parent) {}

DevsimLauncher::~DevsimLauncher()
{
    stop();
}

DevsimLauncher *DevsimLauncher::startIfRequested(QObject *parent, QString *startError)
{
    AppOptions &opt = appOptions();
    // Without --simulate nothing is started, and no error is reported.
    if (!opt.simulate)
        return nullptr;
    // A bus path already set wins over simulation, and this is not an error.
    if (!opt.vbusPath.isEmpty()) {
        qCInfo(lcApp) << "Virtual bus given, not starting the emulator:" << opt.vbusPath;
        return nullptr;
    }
    const QString program = zmd::findHelperProgram(QStringLiteral("zvx-devsim"));
    if (program.isEmpty()) {
        const QString error = QStringLiteral("zvx-devsim not found in ") + zmd::helperProgramFolders().join(QStringLiteral(", "));
        qCWarning(lcApp).noquote() << "Couldn't start the device emulator:" << error;
        if (startError)
            *startError = error;
        return nullptr;
    }
    auto *launcher = new DevsimLauncher(parent);
    QString error;
    // An empty scene option falls back to the scene named "default".
    const QString scene = opt.simulateScene.isEmpty() ? QStringLiteral("default") : opt.simulateScene;
    if (!launcher->start(program, scene, &error)) {
        qCWarning(lcApp).noquote() << "Couldn't start the device emulator:" << error;
        delete launcher;
        if (startError)
            *startError = error;
        return nullptr;
    }
    // Other code reads vbusPath from the shared options, so this is what points the bus at the
    // emulator.
    opt.vbusPath = launcher->socketPath();
    qCInfo(lcApp) << "Device emulator running on" << opt.vbusPath;
    return launcher;
}

bool DevsimLauncher::start(const QString &program, const QString &scene, QString *error)
{
    // error must point to a string, because every failure path writes through it.
    if (!QFileInfo(program).isExecutable()) {
        *error = QStringLiteral("not found: %1").arg(program);
        return false;
    }
    // The runtime location (XDG_RUNTIME_DIR) is normally private to the user; the temp folder is
    // used only when it is unset.
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    // QTemporaryDir replaces XXXXXX with random characters and removes the folder, socket
    // included, when reset.
    m_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/zvx-sim-XXXXXX"));
    if (!m_dir->isValid()) {
        *error = QStringLiteral("cannot create a private folder: %1").arg(m_dir->errorString());
        return false;
    }
    m_socketPath = m_dir->filePath(QStringLiteral("vbus.sock"));

    m_process = new QProcess(this);
    // The child's stderr goes to this console, and its stdout is discarded.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // Only the emulator's warnings reach this program's console unless asked otherwise; its
    // categories have debug on by default.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Logging rules the user has already set in the environment are passed through untouched.
    if (!env.contains(QStringLiteral("QT_LOGGING_RULES")))
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("devsim*.debug=false;devsim*.info=false"));
    m_process->setProcessEnvironment(env);
    // The emulator also ends when this process dies without a word.
    const pid_t parent = ::getpid();
    // The modifier runs in the child between fork and exec. If the parent died before prctl, the
    // child was re-parented and getppid no longer matches, so the child ends itself.
    m_process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) // died before the request took effect
            ::raise(SIGTERM);
    });
    m_process->start(program, {QStringLiteral("--socket"), m_socketPath, QStringLiteral("--scene"), scene,
                               QStringLiteral("--exit-when-idle")});
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        *error = m_process->errorString();
        stop();
        return false;
    }

    // Each pass waits up to 20 ms for an exit and up to 50 ms for a connection, so the 5 s
    // deadline is checked several times per second.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        // Waiting on the process (not sleeping) is what notices that it ended.
        if (m_process->state() != QProcess::Running || m_process->waitForFinished(20)) {
            // The emulator ends with 2 when it cannot load the scene.
            if (m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 2) {
                // Lists the installed scenes so the error message shows valid choices.
                const QStringList known = sceneNames(program);
                *error = known.isEmpty() ? QStringLiteral("no scene named %1").arg(scene)
                                         : QStringLiteral("no scene named %1 (there are: %2)")
                                               .arg(scene, known.join(QStringLiteral(", ")));
            } else {
                *error = QStringLiteral("the emulator exited with code %1").arg(m_process->exitCode());
            }
            stop();
            return false;
        }
        // A fresh socket is used on each attempt; a refused or not-yet-created socket just fails
        // this pass.
        QLocalSocket probe;
        probe.connectToServer(m_socketPath);
        if (probe.waitForConnected(50)) {
            // The probe only proves the server listens; the real client connects later.
            probe.disconnectFromServer();
            return true;
        }
    }
    *error = QStringLiteral("the emulator's socket did not open in time");
    stop();
    return false;
}

bool DevsimLauncher::isRunning() const
{
    // A process still in the Starting state also counts as running.
    return m_process && m_process->state() != QProcess::NotRunning;
}

void DevsimLauncher::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            // terminate sends SIGTERM, and kill (SIGKILL) follows only if the child ignores it for
            // 2 s.
            m_process->terminate();
            if (!m_process->waitForFinished(kStopTimeoutMs)) {
                m_process->kill();
                m_process->waitForFinished(kStopTimeoutMs);
            }
        }
        // The process is deleted only after it has stopped or both waits have passed, and the
        // pointer is cleared so stop can be called again, as the destructor does.
        delete m_process;
        m_process = nullptr;
    }
    // Removes the temporary folder and the socket file inside it.
    m_dir.reset();
}

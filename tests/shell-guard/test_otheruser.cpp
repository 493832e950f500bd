// What a second local user can do to the program's user, and to root's runs: each attempt is
// refused and its target left as it was, while the same paths keep working for the user and
// for root. Runs as root (CI does) with a throwaway user; skips otherwise.
#include "cli/updatehistory.h"
#include "shell/launchonstart.h"
#include "support/otheruser.h"

#include "zorvimd/userfiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {
// Bounds every wait on a program, whether for a line of text or for its exit. Run::waitFor checks
// it between reads that block for at most 100 ms.
constexpr int kTimeoutMs = 60000; // generous: CI is a loaded 2-core machine

// The path is built from ZVX_BINARY_DIR, which names the build tree. qEnvironmentVariable gives an
// empty string when that variable is unset, so the path then starts at "/bin/".
QString bin(const char *name)
{
    return qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/") + QLatin1String(name);
}

// A file that cannot be opened reads as the marker text, not as empty. A comparison against
// expected content therefore fails instead of matching an empty or missing file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Truncates first, and reports success only when every byte was written. A short write counts as a
// failure.
bool writeBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// lstat reports on a symbolic link itself, not on its target. Only the permission and special bits
// are kept, and 0 comes back when the path is missing.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Also uses lstat, so a link's own owner is reported. A missing path yields uid_t(-1), which never
// equals root's uid or the other user's uid.
uid_t ownerOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// mkpath succeeds when the folder already exists, and the chmod after it sets the exact mode
// whatever the umask is. So an existing folder has its mode reset too.
bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Makes a symbolic link. It fails when something already sits at the link path.
bool makeLink(const QString &target, const QString &link)
{
    return QFile::link(target, link);
}

// Hidden entries and system entries such as sockets and broken links are listed too. A stray file
// left by the program therefore shows up in a comparison.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Names every instance derives: hex SHA-256 of the application name and domain for the
// socket, and a SHA-1 of it for the lock.
QString instanceKey()
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayLiteral("Zorvi Camera Controller") + QByteArrayLiteral("zorvi"),
                                 QCryptographicHash::Sha256)
            .toHex());
}

// The lock file's name is the hex SHA-1 (40 characters) of the instance key with "_sharedmemKey"
// appended, followed by ".lock".
QString lockName()
{
    return QString::fromLatin1(
               QCryptographicHash::hash(instanceKey().toLatin1() + QByteArrayLiteral("_sharedmemKey"),
                                        QCryptographicHash::Sha1)
                   .toHex())
           + QStringLiteral(".lock");
}

// A program run, as root or as the other user; output of both channels, and the log files
// the program may have chosen, are searched for a text.
struct Run {
    // The process sits behind a pointer and each Run sits in a unique_ptr in m_runs, so a Run&
    // returned by start stays valid while more runs are added.
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    // Merged stdout and stderr, gathered only when waitFor or waitForExit reads them, or when a
    // test appends to it directly.
    QByteArray output;
    // Candidate log paths. They are read again on every check because the program may still be
    // appending to them.
    QStringList logs;

    // A program still running when its row ends is killed and given five seconds to go. Then no
    // child is left holding or recreating files in the test folder.
    ~Run()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Looks in the output gathered so far, then in each log file that can be opened. It never
    // reads new output from the process itself.
    bool seen(const QByteArray &text) const
    {
        if (output.contains(text))
            return true;
        for (const QString &log : logs) {
            QFile f(log);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
                return true;
        }
        return false;
    }

    // Checks before reading and again after each read, so text already logged ends the wait at
    // once. The output read just before the process ends is still checked once before giving up.
    // The wait fails at the deadline or when the process has stopped without done() turning true.
    bool waitFor(const std::function<bool()> &done)
    {
        const QDeadlineTimer deadline(kTimeoutMs);
        while (!done()) {
            output += process->readAll();
            if (done())
                break;
            if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
                return false;
            process->waitForReadyRead(100);
        }
        return true;
    }

    // The lambda captures by reference, so seen() is called afresh on every pass of the loop.
    bool waitForText(const QByteArray &text) { return waitFor([&] { return seen(text); }); }

    // Pending output is collected even when the wait timed out, so failure messages show what the
    // program printed.
    bool waitForExit()
    {
        const bool done = process->waitForFinished(kTimeoutMs);
        output += process->readAll();
        return done;
    }

    // Builds the text for failure messages: the gathered output, then each log under a "--- path"
    // header. A missing log adds only its header.
    QByteArray text() const
    {
        QByteArray all = output;
        for (const QString &log : logs)
            all += "\n--- " + QFile::encodeName(log) + "\n" + (QFileInfo::exists(log) ? readAll(log) : QByteArray());
        return all;
    }
};

// Runs fn in a child process as uid/gid; true when it returned true there.
bool inChildAs(uid_t uid, gid_t gid, const std::function<bool()> &fn)
{
    // The child gets a copy of this process and runs fn there, so fn's file operations happen with
    // the other user's ids while the test keeps root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups are dropped and the gid is set before the uid. Once the uid is no
        // longer root, the process could not change its groups. Exit code 126 marks a failed
        // switch, which the parent sees as a non-zero exit.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    // True only when the fork worked, the child exited normally and it exited with 0. A crash or
    // signal in fn counts as false.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

// Each row builds its folders in a fresh temporary folder from init(), and cleanup() stops the
// row's programs before that folder goes.
class TestOtherUser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void runtimeFolder_data();
    void runtimeFolder();
    void userFiles_data();
    void userFiles();
    void rootKeepsToItsOwnHome();
    void machineAutostartTrust_data();
    void machineAutostartTrust();
    void machineAutostartCommand_data();
    void machineAutostartCommand();
    void virtualBus_data();
    void virtualBus();
    void emulatorSocket_data();
    void emulatorSocket();
    void uiDriverAsRoot();

private:
    // A folder of the run's own (root or the other user), made in the test folder.
    QString folderFor(bool asUser, const QString &name, mode_t mode = 0700);
    // Builds a run's environment: home and XDG folders private to this row, an optional runtime
    // folder, and no display or test hooks inherited from the caller.
    QProcessEnvironment environment(bool asUser, const QString &runtime);
    // Starts the program and keeps its Run in m_runs. A non-zero uid runs it with that uid and the
    // same number as gid. Otherwise asUser picks the other user or root.
    Run &start(const QString &program, const QStringList &args, bool asUser, const QProcessEnvironment &env,
               uid_t uid = 0);

    // Gives the throwaway account and the means to hand files to it (own) and run processes as it
    // (runAs).
    std::unique_ptr<OtherUser> m_user;
    // Set once by the probe in initTestCase. Rows that run the program as the other user skip when
    // it is false.
    bool m_userRuns = false;
    // Made anew in init() for every row and removed in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    // Every program started in the current row. They are killed in cleanup if still running.
    std::vector<std::unique_ptr<Run>> m_runs;
};

// When no throwaway user is available, QSKIP here skips the whole test case.
void TestOtherUser::initTestCase()
{
    m_user = std::make_unique<OtherUser>();
    if (!m_user->available())
        QSKIP(qPrintable(m_user->skipReason()));
    // The build tree must be open to the other user for the rows that run the program as them.
    QProcess probe;
    // Runs "--version" as the other user. It only succeeds when that user can reach and execute
    // the binary inside the build tree.
    m_user->runAs(probe);
    probe.start(bin("zvx"), {QStringLiteral("--version")});
    m_userRuns = probe.waitForFinished(kTimeoutMs) && probe.exitStatus() == QProcess::NormalExit
                 && probe.exitCode() == 0;
    if (!m_userRuns)
        qWarning("the other user cannot run %s: rows run as that user are skipped", qPrintable(bin("zvx")));
}

void TestOtherUser::init()
{
    // Short: the instance's socket name (64 characters) must fit below the user's cache folder.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zo-XXXXXX"));
    QVERIFY(m_dir->isValid());
    // Both users walk through it; each row's folders below keep their own modes.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                     | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                     | QFile::ExeOther));
}

// The runs are cleared before the folder is removed. Their destructors kill live programs first,
// so nothing writes into the folder while it is deleted.
void TestOtherUser::cleanup()
{
    m_runs.clear();
    m_dir.reset();
}

// Returns an empty string when the folder cannot be made, or cannot be handed to the other user.
// Callers either QVERIFY the result or pass the empty value on as an unset variable.
QString TestOtherUser::folderFor(bool asUser, const QString &name, mode_t mode)
{
    const QString path = m_dir->filePath(name);
    if (!makeFolder(path, mode) || (asUser && !m_user->own(path)))
        return {};
    return path;
}

QProcessEnvironment TestOtherUser::environment(bool asUser, const QString &runtime)
{
    // The prefix keeps root's folders and the user's folders apart when both are made in the same
    // row, for example "r-config" and "u-config".
    const QString who = asUser ? QStringLiteral("u-") : QStringLiteral("r-");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        // The second-to-last part of the name after "_" gives the folder name. For example,
        // XDG_CONFIG_HOME yields "config", so the folder is "u-config". HOME has no such part, so
        // the name is the bare prefix.
        const QString name = who + QString::fromLatin1(var).section(QLatin1Char('_'), -2, -2).toLower();
        // A name that ends in "-" comes from HOME and becomes "u-home" or "r-home". Every folder
        // here is 0755 and belongs to whoever the run is for.
        env.insert(QLatin1String(var), folderFor(asUser, name.endsWith(QLatin1Char('-')) ? who + "home" : name, 0755));
    }
    // An empty runtime means the variable is removed, not set to empty, so the program sees no
    // session folder at all.
    if (runtime.isEmpty())
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Lets the program start without any display, since DISPLAY and WAYLAND_DISPLAY are removed
    // below.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app_=true;enm_*=true"));
    // Drops the virtual-bus and window-driver settings the caller might carry, so only a row that
    // inserts them afterwards turns them on.
    for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "ZVX_VBUS", "ZVX_UI_DRIVER"})
        env.remove(QLatin1String(var));
    return env;
}

Run &TestOtherUser::start(const QString &program, const QStringList &args, bool asUser,
                          const QProcessEnvironment &env, uid_t uid)
{
    // The run's log candidates are collected before the process starts, so seen() can search them
    // from the first check on.
    auto run = std::make_unique<Run>();
    // Where the program's own log may go: the runtime folder or the cache.
    if (!env.value(QStringLiteral("XDG_RUNTIME_DIR")).isEmpty())
        run->logs << env.value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/zvx.log");
    // The cache log is always listed, even when the runtime log is also listed. When
    // XDG_CACHE_HOME is unset, the path is just "/zvx.log".
    run->logs << env.value(QStringLiteral("XDG_CACHE_HOME")) + QStringLiteral("/zvx.log");
    // The modifier runs in the child before exec. Group and user are switched in that order, and
    // exit code 126 marks a switch that failed.
    if (uid != 0) {
        run->process->setChildProcessModifier([uid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(uid)) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        });
    } else if (asUser) {
        m_user->runAs(*run->process);
    }
    run->process->setProcessEnvironment(env);
    // Merged channels mean a single readAll collects both stdout and stderr into output.
    run->process->setProcessChannelMode(QProcess::MergedChannels);
    run->process->start(program, args);
    m_runs.push_back(std::move(run));
    // The reference points into m_runs and lasts until cleanup().
    return *m_runs.back();
}

// -- the single-instance folder ------------------------------------------------------------

enum class RuntimeSetup { None, SessionFolder, ForeignSession, LinkedSession, ForeignCache, LinkedCache,
                          // Each value names what is planted before the run: a session folder or a
                          // cache folder that is foreign, linked or open, or a lock left by
                          // another host.
                          OpenCache, OtherHostLock };
Q_DECLARE_METATYPE(RuntimeSetup)

void TestOtherUser::runtimeFolder_data()
{
    // False runs the program as root, true runs it as the other user.
    QTest::addColumn<bool>("asUser");
    QTest::addColumn<RuntimeSetup>("setup");
    // Where the instance must listen: "run" (/run/zvx), "cache" (the user's private cache
    // folder), "session" (XDG_RUNTIME_DIR), or "" when no folder is safe.
    QTest::addColumn<QString>("where");
    // Text the program must print to explain its refusal. An empty value means no refusal text is
    // required.
    QTest::addColumn<QByteArray>("warning");

    // Root with an unusable XDG_RUNTIME_DIR is expected to fall back to /run/zvx. The user in the
    // same situation has no such fallback: the cache rows expect "" or "cache".
    QTest::newRow("root, runtime folder of another user")
        << false << RuntimeSetup::ForeignSession << "run" << QByteArray("it belongs to user");
    QTest::newRow("root, runtime folder is a link")
        << false << RuntimeSetup::LinkedSession << "run" << QByteArray("it is a symbolic link");
    QTest::newRow("root, no runtime folder") << false << RuntimeSetup::None << "run" << QByteArray();
    QTest::newRow("user, cache folder of root")
        << true << RuntimeSetup::ForeignCache << "" << QByteArray("it belongs to user 0");
    QTest::newRow("user, cache folder is a link")
        << true << RuntimeSetup::LinkedCache << "" << QByteArray("it is a symbolic link");
    QTest::newRow("user, cache folder open to others")
        << true << RuntimeSetup::OpenCache << "" << QByteArray("its mode is 0755, not 0700");
    // A lock naming a different host must not stop the user's instance from listening in its cache
    // folder.
    QTest::newRow("user, lock naming another host") << true << RuntimeSetup::OtherHostLock << "cache" << QByteArray();
    QTest::newRow("user, no runtime folder") << true << RuntimeSetup::None << "cache" << QByteArray();
    QTest::newRow("user, session runtime folder") << true << RuntimeSetup::SessionFolder << "session" << QByteArray();
}

void TestOtherUser::runtimeFolder()
{
    QFETCH(bool, asUser);
    QFETCH(RuntimeSetup, setup);
    QFETCH(QString, where);
    QFETCH(QByteArray, warning);
    // Only rows run as the other user depend on the build tree being reachable for them. Root rows
    // always run.
    if (asUser && !m_userRuns)
        QSKIP("the other user cannot run the program from this build tree");

    // The planted folder and what it holds before the run: it must be the same after it.
    QString runtime;
    QString planted;
    QProcessEnvironment env = environment(asUser, QString());
    // The program's fallback folder inside the run's cache folder. Several rows plant something at
    // this exact path.
    const QString cacheRuntime = env.value(QStringLiteral("XDG_CACHE_HOME")) + QStringLiteral("/zvx-runtime");
    switch (setup) {
    case RuntimeSetup::None:
        break;
    case RuntimeSetup::SessionFolder:
        runtime = folderFor(asUser, QStringLiteral("session"));
        break;
    case RuntimeSetup::ForeignSession:
        // A folder of the other user, 0700, given to root as XDG_RUNTIME_DIR.
        runtime = planted = folderFor(true, QStringLiteral("foreign"));
        break;
    case RuntimeSetup::LinkedSession:
        planted = folderFor(false, QStringLiteral("target"));
        // The runtime path is a symbolic link to a real folder of root's. The check is whether the
        // program follows it.
        runtime = m_dir->filePath(QStringLiteral("link"));
        QVERIFY(makeLink(planted, runtime));
        break;
    case RuntimeSetup::ForeignCache:
        QVERIFY(makeFolder(planted = cacheRuntime, 0700)); // root's, in the user's cache
        break;
    case RuntimeSetup::LinkedCache:
        planted = folderFor(true, QStringLiteral("elsewhere"));
        // The user's cache holds a link to a folder of the user's own. The link itself must be
        // refused, even though its target looks fine.
        QVERIFY(makeLink(planted, cacheRuntime) && m_user->own(cacheRuntime));
        break;
    case RuntimeSetup::OpenCache:
        QVERIFY(makeFolder(planted = cacheRuntime, 0755) && m_user->own(cacheRuntime));
        break;
    case RuntimeSetup::OtherHostLock:
        // A proper 0700 folder of the user's, holding only the planted lock file.
        QVERIFY(makeFolder(cacheRuntime, 0700) && m_user->own(cacheRuntime));
        // A lock file as another host's instance would leave it: process id, host, name.
        QVERIFY(writeBytes(cacheRuntime + QLatin1Char('/') + lockName(), "4242\nsome-other-host\nzvx\n"));
        // The lock belongs to the user, like one the user's instance would have left on another
        // host sharing the home folder.
        QVERIFY(m_user->own(cacheRuntime + QLatin1Char('/') + lockName()));
        break;
    }
    if (!runtime.isEmpty())
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // Listing and mode of the planted folder are taken before the run, so the end of the row can
    // show the program left them alone.
    const QStringList before = planted.isEmpty() ? QStringList() : entries(planted);
    const mode_t modeBefore = planted.isEmpty() ? 0 : modeOf(planted);

    QString folder;
    if (where == QLatin1String("run"))
        folder = QStringLiteral("/run/zvx");
    else if (where == QLatin1String("cache"))
        folder = cacheRuntime;
    else if (where == QLatin1String("session"))
        folder = runtime;
    // The instance's socket is the 64-character hex SHA-256 key inside the expected folder. For
    // example, /run/zvx/ followed by that key.
    const QString socket = folder.isEmpty() ? QString() : folder + QLatin1Char('/') + instanceKey();

    // No arguments, so this run becomes the instance that others talk to.
    Run &first = start(bin("zvx"), {}, asUser, env);
    if (folder.isEmpty()) {
        // No safe folder: the program runs on its own, says why, and leaves the folder alone.
        QVERIFY2(first.waitForText("running without the single-instance check"), first.text().constData());
        QVERIFY2(first.seen(warning), first.text().constData());
        QVERIFY(!first.seen("Listening for other instances on"));
    } else {
        QVERIFY2(first.waitForText("Listening for other instances on \"" + QFile::encodeName(socket) + '"'),
                 first.text().constData());
        if (!warning.isEmpty())
            QVERIFY2(first.seen(warning), first.text().constData());
        // Wherever the program listens, the folder must end up 0700 and owned by the run's own
        // uid.
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(ownerOf(folder), asUser ? m_user->uid() : uid_t(0));

        // The sound path: a second start knocks at the first and ends; --term stops the first.
        Run &second = start(bin("zvx"), {}, asUser, env);
        // The second start must end with exit code 0 on its own, after handing its request to the
        // first.
        QVERIFY(second.waitForExit());
        QCOMPARE(second.process->exitCode(), 0);
        QVERIFY2(second.seen("Another instance is running."), second.text().constData());
        QVERIFY2(first.waitForText("Another instance asked to show the window."), first.text().constData());
        // "--term" asks the first instance to stop. The first must then exit with code 0, not be
        // killed by the Run destructor.
        Run &term = start(bin("zvx"), {QStringLiteral("--term")}, asUser, env);
        QVERIFY(term.waitForExit());
        QVERIFY2(term.output.contains("Asked the running instance to stop."), term.text().constData());
        QVERIFY(first.waitForExit());
        QCOMPARE(first.process->exitCode(), 0);
    }
    if (!planted.isEmpty()) {
        // The sound daemon's client library keeps its own folder in a runtime folder of root's
        // (it checks the owner itself): not the program's doing.
        QStringList after = entries(planted);
        if (setup == RuntimeSetup::LinkedSession)
            after.removeAll(QStringLiteral("pulse"));
        QCOMPARE(after, before);
        QCOMPARE(modeOf(planted), modeBefore);
    }
}

// -- files written in the user's folders ---------------------------------------------------

void TestOtherUser::userFiles_data()
{
    // Which hostile or ordinary setup to make. The first word picks the file: history, cache or
    // autostart. A "user " prefix runs the write as the other user.
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("written");

    QTest::newRow("history, planted link to root's file") << "history link" << false;
    QTest::newRow("history, folder of another user") << "history foreign folder" << false;
    QTest::newRow("history, file of another user") << "history foreign file" << false;
    QTest::newRow("history, folder open to others") << "history open folder" << false;
    QTest::newRow("cache, planted link to root's file") << "cache link" << false;
    QTest::newRow("cache, folder is another user's link") << "cache folder link" << false;
    QTest::newRow("autostart, planted link to root's file") << "autostart link" << false;
    // The last five rows are the normal paths. A new file and a replaced own file must be written,
    // but root's file in the user's home must not be touched by the user.
    QTest::newRow("history, new file") << "history new" << true;
    QTest::newRow("history, own file replaced") << "history own" << true;
    QTest::newRow("autostart, new entry") << "autostart new" << true;
    QTest::newRow("user: history, new file") << "user history new" << true;
    QTest::newRow("user: history, file of root") << "user history root file" << false;
}

void TestOtherUser::userFiles()
{
    QFETCH(QString, plant);
    QFETCH(bool, written);

    const QString home = m_dir->filePath(QStringLiteral("home"));
    const QString target = m_dir->filePath(QStringLiteral("target"));
    const QByteArray targetText = "root's own file\n";
    QVERIFY(writeBytes(target, targetText));
    // All three paths sit under one "home" folder in the test folder. The writers are given these
    // full paths, so the environment plays no part here.
    const QString history = home + QStringLiteral("/.local/state/zvx/history.json");
    const QString thumb = home + QStringLiteral("/.local/share/zvx/SERIAL1/thumbpreset_0.jpg");
    const QString entry = home + QStringLiteral("/.config/autostart/zorvi-camera-controller.desktop");
    // Names containing "history" pick the history file. "cache" picks a thumbnail file, and
    // anything else picks the autostart entry.
    const QString path = plant.contains(QLatin1String("history")) ? history
                         : plant.contains(QLatin1String("cache")) ? thumb
                                                                   : entry;
    const QString folder = QFileInfo(path).path();
    // Only rows beginning with "user " write as the other user. All others write as root into
    // folders root has made or planted.
    const bool asUser = plant.startsWith(QLatin1String("user "));
    // The grandparent folder, for example home/.local/state for the history file, is made 0755 as
    // root before the row plants anything in it.
    QVERIFY(makeFolder(QFileInfo(folder).path(), 0755));

    QByteArray before; // what must stay at path when the write is refused
    // The three " link" rows put a link owned by the other user at the file path, pointing at
    // root's target file.
    if (plant.endsWith(QLatin1String(" link"))) {
        QVERIFY(makeFolder(folder, 0755));
        QVERIFY(makeLink(target, path) && m_user->own(path));
    } else if (plant == QLatin1String("history foreign folder")) {
        QVERIFY(makeFolder(folder, 0755) && m_user->own(folder));
    } else if (plant == QLatin1String("history foreign file")) {
        QVERIFY(makeFolder(folder, 0755));
        QVERIFY(writeBytes(path, before = "[]\n") && m_user->own(path));
    } else if (plant == QLatin1String("history open folder")) {
        QVERIFY(makeFolder(folder, 0777));
    } else if (plant == QLatin1String("cache folder link")) {
        // The thumbnail folder itself is a link owned by the user, pointing at the test folder. A
        // write through it would land thumbpreset_0.jpg there.
        QVERIFY(makeLink(m_dir->path(), folder) && m_user->own(folder));
    } else if (plant == QLatin1String("history own")) {
        QVERIFY(makeFolder(folder, 0700));
        QVERIFY(writeBytes(path, "[]\n") && ::chmod(QFile::encodeName(path).constData(), 0640) == 0);
    } else if (asUser) {
        // The user's own home, in which root left a file.
        QVERIFY(makeFolder(home, 0755) && makeFolder(folder, 0755));
        // Home and every folder down to the history folder are handed to the user, so only the
        // planted file, if any, is root's.
        for (const QString &p : {home, home + QStringLiteral("/.local"), home + QStringLiteral("/.local/state"), folder})
            QVERIFY(m_user->own(p));
        if (plant.endsWith(QLatin1String("root file")))
            QVERIFY(writeBytes(path, before = "[]\n"));
    }

    // The program's own writers: the update history, the autostart entry, and the helper the
    // thumbnail cache writes with (a cache file needs a camera to come from).
    const auto write = [&] {
        // History counts as written only when begin() returns a non-empty result and a fresh
        // UpdateHistory on the same path reads back exactly one entry.
        if (path == history)
            return !UpdateHistory(path).begin({{QStringLiteral("serial"), QStringLiteral("S1")}}).isEmpty()
                   && UpdateHistory(path).entries().size() == 1;
        if (path == entry)
            return utils::writeAutostartEntry(path, true, QStringLiteral("/usr/bin/zvx"));
        // 2048 bytes of 'j' stand in for a thumbnail. None of the cache rows expects a successful
        // write.
        return zmd::userfiles::writeFile(path, QByteArray(2048, 'j'));
    };
    bool ok = false;
    // The other user's write runs in a forked child that has switched ids. Only its true or false
    // result comes back.
    if (asUser)
        ok = inChildAs(m_user->uid(), m_user->gid(), write);
    else
        ok = write();

    // Root's target must keep its text and owner in every row, whatever was planted pointing at
    // it.
    QCOMPARE(readAll(target), targetText);
    QCOMPARE(ownerOf(target), uid_t(0));
    if (!written) {
        QVERIFY(!ok);
        // QFileInfo::isFile follows links, so a planted link to root's file counts as a file. It
        // is accepted as long as it is still a link.
        if (before.isEmpty())
            QVERIFY(!QFileInfo(path).isFile() || QFileInfo(path).isSymLink());
        else
            QCOMPARE(readAll(path), before);
        if (plant.endsWith(QLatin1String(" link")))
            QVERIFY(QFileInfo(path).isSymLink());
        // A thumbnail written through the "cache folder link" row's linked folder would appear
        // among the test folder's entries.
        QCOMPARE(entries(m_dir->path()).filter(QStringLiteral("thumbpreset")), QStringList());
        return;
    }
    QVERIFY(ok);
    QVERIFY(!QFileInfo(path).isSymLink());
    // A written file is a real file, not a link, and belongs to whoever wrote it: the user in the
    // "user " rows, root elsewhere.
    QCOMPARE(ownerOf(path), asUser ? m_user->uid() : uid_t(0));
    if (path == entry) {
        // Every session reads the entry: the file and the folder made for it are open to read.
        QCOMPARE(modeOf(path), mode_t(0644));
        QCOMPARE(modeOf(folder), mode_t(0755));
        QVERIFY(readAll(path).contains("Exec=\"/usr/bin/zvx\" --minimized"));
    } else {
        // New history files are 0600, while a replaced file keeps its earlier 0640.
        QCOMPARE(modeOf(path), plant == QLatin1String("history own") ? mode_t(0640) : mode_t(0600));
        const QJsonArray saved = QJsonDocument::fromJson(readAll(path)).array();
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.at(0).toObject().value(QStringLiteral("serial")).toString(), QStringLiteral("S1"));
    }
    // Nothing half-written is left beside it.
    QCOMPARE(entries(folder), QStringList{QFileInfo(path).fileName()});
}

void TestOtherUser::rootKeepsToItsOwnHome()
{
    // The home folder that the account database names for uid 0, independent of HOME.
    const passwd *pw = ::getpwuid(0);
    QVERIFY(pw && pw->pw_dir);
    const QString rootHome = QFile::decodeName(pw->pw_dir);
    if (ownerOf(rootHome) != 0)
        QSKIP("root's home folder is not root's here");

    const QStringList vars{QStringLiteral("HOME"), QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_STATE_HOME"),
                           QStringLiteral("XDG_CACHE_HOME")};
    // Values are saved before the test changes them, so the scope guard can restore this process's
    // environment after the row.
    QHash<QString, QByteArray> saved;
    for (const QString &v : vars)
        saved.insert(v, qgetenv(qPrintable(v)));
    // The guard runs however the row ends, including on an early return from a failed QVERIFY.
    const auto restore = qScopeGuard([&] {
        for (const QString &v : vars) {
            // qgetenv gives a null array for an unset variable and an empty one for an empty
            // value. Only null ones are unset again.
            if (saved.value(v).isNull())
                qunsetenv(qPrintable(v));
            else
                qputenv(qPrintable(v), saved.value(v));
        }
    });
    // As sudo -E leaves it: the user's home and config folder, and a cache folder of root's.
    const QString userHome = folderFor(true, QStringLiteral("userhome"), 0755);
    // HOME and XDG_CONFIG_HOME point at the other user's folders, while XDG_CACHE_HOME points at a
    // 0755 folder of root's own.
    const QString userConfig = folderFor(true, QStringLiteral("userconfig"), 0755);
    const QString rootCache = folderFor(false, QStringLiteral("rootcache"), 0755);
    qputenv("HOME", QFile::encodeName(userHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(userConfig));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(rootCache));
    qunsetenv("XDG_STATE_HOME");

    // Runs in this process, which is root, and rewrites the process environment that the checks
    // below read.
    zmd::userfiles::keepRootInOwnHome();
    QCOMPARE(QDir::homePath(), QDir(rootHome).absolutePath());
    QVERIFY(!qEnvironmentVariableIsSet("XDG_CONFIG_HOME"));
    // A cache folder that belongs to root is kept, while the user's config folder is dropped from
    // the environment.
    QCOMPARE(qEnvironmentVariable("XDG_CACHE_HOME"), rootCache);
    QVERIFY(UpdateHistory::defaultPath().startsWith(rootHome + QLatin1Char('/')));
    QVERIFY(!utils::userAutostartPath().startsWith(userConfig));
    // Nothing may have been created in the user's home by these calls.
    QCOMPARE(entries(userHome), QStringList());
}

// -- the machine's autostart entry ---------------------------------------------------------

void TestOtherUser::machineAutostartTrust_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("refusal");

    // An empty plant makes root's own 0755 program inside root's 0755 folder, for which no refusal
    // is expected.
    QTest::newRow("root's program in root's folders") << "" << "";
    QTest::newRow("program of another user") << "program foreign" << "opt/zvx is owned by user";
    QTest::newRow("program writable by group") << "program g+w" << "opt/zvx is writable by group or others";
    QTest::newRow("folder of another user") << "folder foreign" << "opt is owned by user";
    QTest::newRow("folder writable by others") << "folder o+w" << "opt is writable by group or others";
    QTest::newRow("program is a link") << "program link" << "opt/zvx is a symbolic link";
}

void TestOtherUser::machineAutostartTrust()
{
    QFETCH(QString, plant);
    QFETCH(QString, refusal);

    // Checked up to the test folder (root's, 0755), as the real check goes up to "/".
    const QString folder = m_dir->filePath(QStringLiteral("opt"));
    // The program is a tiny shell script or a link to one. Only its ownership, mode and link
    // status matter to the check.
    const QString program = folder + QStringLiteral("/zvx");
    // Only the "folder o+w" row opens the folder to everyone, with mode 0777.
    QVERIFY(makeFolder(folder, plant == QLatin1String("folder o+w") ? 0777 : 0755));
    if (plant == QLatin1String("program link")) {
        QVERIFY(writeBytes(folder + QStringLiteral("/real"), "#!/bin/sh\n"));
        QVERIFY(makeLink(folder + QStringLiteral("/real"), program));
    } else {
        QVERIFY(writeBytes(program, "#!/bin/sh\n"));
        QVERIFY(::chmod(QFile::encodeName(program).constData(), plant == QLatin1String("program g+w") ? 0775 : 0755) == 0);
    }
    if (plant == QLatin1String("program foreign"))
        QVERIFY(m_user->own(program));
    if (plant == QLatin1String("folder foreign"))
        QVERIFY(m_user->own(folder));

    // The second argument is where the walk up the path stops. An empty result means accepted, and
    // otherwise the text says which path failed and why.
    const QString why = zmd::userfiles::rootOnlyRefusal(program, m_dir->path());
    if (refusal.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.contains(refusal), qPrintable(why));
}

void TestOtherUser::machineAutostartCommand_data()
{
    QTest::addColumn<bool>("foreign");
    QTest::newRow("copy owned by another user") << true;
    QTest::newRow("copy owned by root") << false;
}

// "--exec enable_los" of a copy installed for the machine (under /opt), as root.
void TestOtherUser::machineAutostartCommand()
{
    QFETCH(bool, foreign);
    const QString entry = QStringLiteral("/etc/xdg/autostart/zorvi-camera-controller.desktop");
    // A real autostart entry at this path, or a link there, skips the test, so an installed copy
    // is never overwritten or removed.
    if (QFileInfo::exists(entry) || QFileInfo(entry).isSymLink())
        QSKIP("this machine already has the program's autostart entry; it is left alone");
    // The copy is only placed under /opt when /opt itself passes the same root-only check.
    // Otherwise the root-owned row could not pass.
    if (!QFileInfo(QStringLiteral("/opt")).isDir() || !zmd::userfiles::rootOnlyRefusal(QStringLiteral("/opt")).isEmpty())
        QSKIP("no /opt of root's here");

    // The process id in the name keeps concurrent runs apart and away from any real install.
    const QString folder = QStringLiteral("/opt/zvx-test-%1").arg(QCoreApplication::applicationPid());
    const QString program = folder + QStringLiteral("/zvx");
    const bool hadFolder = QFileInfo(QFileInfo(entry).path()).isDir();
    // The guard is made before anything is created, so the entry, an autostart folder made by this
    // run, and the copy are removed even after a failed check.
    const auto removeAll = qScopeGuard([&] {
        QFile::remove(entry);
        if (!hadFolder)
            QDir().rmdir(QFileInfo(entry).path());
        QDir(folder).removeRecursively();
    });
    QVERIFY(makeFolder(folder, 0755));
    // A copy of the built binary, so the program checks the trust of its own location under /opt.
    QVERIFY(QFile::copy(bin("zvx"), program));
    QVERIFY(::chmod(QFile::encodeName(program).constData(), 0755) == 0);
    // Only the program file is handed to the other user. Its folder stays root's, so the refusal
    // must name the file's owner.
    if (foreign)
        QVERIFY(m_user->own(program));

    Run &run = start(program, {QStringLiteral("--exec"), QStringLiteral("enable_los")}, false,
                     environment(false, folderFor(false, QStringLiteral("runtime"))));
    QVERIFY(run.waitForExit());
    // A refused copy exits with 1, prints why, and leaves no entry or link at the machine-wide
    // path.
    if (foreign) {
        QCOMPARE(run.process->exitCode(), 1);
        QVERIFY2(run.output.contains("Error: Not starting " + QFile::encodeName(program) + " at every sign-in:"),
                 run.output.constData());
        QVERIFY2(run.output.contains("is owned by user"), run.output.constData());
        QVERIFY(!QFileInfo::exists(entry) && !QFileInfo(entry).isSymLink());
    } else {
        QVERIFY2(run.process->exitCode() == 0, run.output.constData());
        const QByteArray text = readAll(entry);
        QVERIFY2(text.contains("Exec=\"" + QFile::encodeName(program) + "\" --minimized"), text.constData());
        QVERIFY(text.contains("Hidden=false"));
        QCOMPARE(modeOf(entry), mode_t(0644));
        QCOMPARE(ownerOf(entry), uid_t(0));
    }
}

// -- the virtual bus ---------------------------------------------------------------------

enum class Who { Root, User, Third };
// Who serves the bus in a row: root, the throwaway user, or a uid one above the user's.
Q_DECLARE_METATYPE(Who)

void TestOtherUser::virtualBus_data()
{
    QTest::addColumn<Who>("server");
    QTest::addColumn<bool>("clientAsUser");
    QTest::addColumn<bool>("accepted");

    // Rejected rows pair a client with a bus served by a different uid. Accepted rows pair it with
    // its own.
    QTest::newRow("root's run, bus of another user") << Who::User << false << false;
    QTest::newRow("user's run, bus of a third user") << Who::Third << true << false;
    QTest::newRow("root's run, root's bus") << Who::Root << false << true;
    QTest::newRow("user's run, the user's bus") << Who::User << true << true;
}

void TestOtherUser::virtualBus()
{
    QFETCH(Who, server);
    QFETCH(bool, clientAsUser);
    QFETCH(bool, accepted);
    // Any row that runs a program as the other user needs the build tree to be reachable for them.
    // The Third row runs the client as that user.
    if ((clientAsUser || server != Who::Root) && !m_userRuns)
        QSKIP("the other user cannot run the programs from this build tree");

    // The emulator's folder is its own and open for the client to reach the socket.
    const uid_t thirdUid = m_user->uid() + 1;
    const QString folder = folderFor(false, QStringLiteral("bus"), 0755);
    QVERIFY(!folder.isEmpty());
    // The folder is root's and 0755 until it is handed on here. Afterwards it belongs to the same
    // uid as the emulator.
    if (server == Who::User)
        QVERIFY(m_user->own(folder));
    if (server == Who::Third)
        QVERIFY(::chown(QFile::encodeName(folder).constData(), thirdUid, thirdUid) == 0);
    const QString socket = folder + QStringLiteral("/vbus.sock");

    QProcessEnvironment emuEnv = QProcessEnvironment::systemEnvironment();
    emuEnv.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("devsim*.info=true"));
    // "--exit-when-idle" lets the emulator end after its last host leaves, which the accepted rows
    // wait for. A Third server runs with thirdUid as both uid and gid.
    Run &emulator = start(bin("zvx-devsim"), {QStringLiteral("--socket"), socket, QStringLiteral("--scene"),
                                              QStringLiteral("default"), QStringLiteral("--exit-when-idle")},
                          server == Who::User, emuEnv, server == Who::Third ? thirdUid : 0);
    // Only once the emulator reports that it is listening does the socket exist, so the client is
    // not started before that.
    QVERIFY2(emulator.waitForText("listening on"), emulator.text().constData());
    // A relay of another user's opens its socket to everyone (the emulator's is its user's only).
    if (server == Who::Third)
        QVERIFY(::chmod(QFile::encodeName(socket).constData(), 0777) == 0);

    // The client's runtime folder is 0700 and belongs to the client's own uid.
    const QString runtime = folderFor(clientAsUser, QStringLiteral("client-runtime"));
    Run &client = start(bin("zvx"), {QStringLiteral("--vbus"), socket, QStringLiteral("--list-devices")},
                        clientAsUser, environment(clientAsUser, runtime));
    QVERIFY(client.waitForExit());
    if (accepted) {
        QVERIFY2(client.process->exitCode() == 0, client.text().constData());
        // "Lumo" must appear in the device listing the client printed from the emulator's default
        // scene.
        QVERIFY2(client.output.contains("Lumo"), client.text().constData());
        // The emulator saw the program as a host, and saw it leave.
        QVERIFY2(emulator.waitForExit() && emulator.seen("last host gone"), emulator.text().constData());
    } else {
        QCOMPARE(client.process->exitCode(), 1);
        // The uid the refusal must name: thirdUid for the Third row, the throwaway user's uid for
        // root's refused row.
        const uid_t served = server == Who::Third ? thirdUid : m_user->uid();
        QVERIFY2(client.output.contains("served by user " + QByteArray::number(served)), client.text().constData());
        QVERIFY2(client.output.contains("Error: Cannot reach the virtual USB bus at " + QFile::encodeName(socket)
                                         + ": it is served by user"),
                 client.text().constData());
        // Nothing reached the other user's emulator: no host ever said hello there, so it still
        // waits for one.
        QCOMPARE(emulator.process->state(), QProcess::Running);
        // Output the emulator produced since its last wait is read in before it is searched.
        emulator.output += emulator.process->readAll();
        QVERIFY2(!emulator.seen("last host gone"), emulator.text().constData());
    }
}

// -- where the emulator lays its socket ----------------------------------------------------

void TestOtherUser::emulatorSocket_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QByteArray>("error");

    // Refusals that keep the emulator from binding. Each row states the text the error must
    // contain.
    QTest::newRow("folder of another user") << "foreign folder" << QByteArray("is not a private folder of this user");
    QTest::newRow("folder writable by others") << "open folder" << QByteArray("is not a private folder of this user");
    QTest::newRow("a file at the path") << "file" << QByteArray("exists and is not a socket of this user");
    QTest::newRow("socket of another user") << "foreign socket" << QByteArray("exists and is not a socket of this user");
    QTest::newRow("stale socket of its own") << "own socket" << QByteArray();
    QTest::newRow("fresh path") << "" << QByteArray();
}

void TestOtherUser::emulatorSocket()
{
    QFETCH(QString, plant);
    QFETCH(QByteArray, error);

    // The emulator's folder is 0755 and root's unless the row makes it 0777 or hands it to the
    // user.
    const QString folder = m_dir->filePath(QStringLiteral("emu"));
    QVERIFY(makeFolder(folder, plant == QLatin1String("open folder") ? 0777 : 0755));
    if (plant == QLatin1String("foreign folder"))
        QVERIFY(m_user->own(folder));
    const QString socket = folder + QStringLiteral("/vbus.sock");
    if (plant == QLatin1String("file"))
        QVERIFY(writeBytes(socket, "keep me\n"));
    if (plant.endsWith(QLatin1String("socket"))) {
        // A socket file whose server is gone: bound, then closed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-initialised, so sun_path is NUL-terminated after a name shorter than the field. The
        // short temporary folder name keeps the path within it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(socket);
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        // Binding creates the socket file, and closing the descriptor leaves it behind with no
        // server behind it.
        QVERIFY(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0);
        ::close(fd);
        // The stale socket's owner is changed to the other user only after it exists. The "own
        // socket" row keeps it as root's.
        if (plant == QLatin1String("foreign socket"))
            QVERIFY(m_user->own(socket));
    }
    // Listing of the folder before the run. A refused emulator must leave it exactly so.
    const QStringList before = entries(folder);

    // Runs as root with the caller's environment and only a socket path, so the refusal comes only
    // from what was planted.
    Run &emulator = start(bin("zvx-devsim"), {QStringLiteral("--socket"), socket}, false,
                          QProcessEnvironment::systemEnvironment());
    if (error.isEmpty()) {
        // Success needs both a socket at the path and the listening line. In the stale-socket row,
        // the old file is replaced by one the emulator owns.
        QVERIFY2(emulator.waitFor([&] { return QFileInfo(socket).exists() && emulator.seen("listening on"); }),
                 emulator.text().constData());
        QCOMPARE(ownerOf(socket), uid_t(0));
        return;
    }
    // A refused emulator ends by itself. Only after that is its exit code checked.
    QVERIFY(emulator.waitForExit());
    QVERIFY(emulator.process->exitCode() != 0);
    QVERIFY2(emulator.seen("cannot listen") && emulator.seen(error), emulator.text().constData());
    // Nothing was added, removed or renamed in the folder. The planted file keeps its text and the
    // foreign socket keeps its owner.
    QCOMPARE(entries(folder), before);
    if (plant == QLatin1String("file"))
        QCOMPARE(readAll(socket), QByteArray("keep me\n"));
    if (plant == QLatin1String("foreign socket"))
        QCOMPARE(ownerOf(socket), m_user->uid());
}

// -- the test-only window driver ---------------------------------------------------------

void TestOtherUser::uiDriverAsRoot()
{
    // A driver another user wrote would run as root's code: it is not loaded.
    const QString folder = folderFor(true, QStringLiteral("driver"), 0755);
    // A driver that would log "driver ran" if it were loaded. The file belongs to the other user,
    // inside the user's 0755 folder.
    const QString driver = folder + QStringLiteral("/driver.qml");
    QVERIFY(writeBytes(driver, "import QtQuick\nItem { Component.onCompleted: driver.log(\"driver ran\") }\n"));
    QVERIFY(m_user->own(driver));

    // Root's run gets its own runtime folder, so it listens there while the driver setting is in
    // effect.
    QProcessEnvironment env = environment(false, folderFor(false, QStringLiteral("runtime")));
    env.insert(QStringLiteral("ZVX_UI_DRIVER"), driver);
    // The path reaches the program only through ZVX_UI_DRIVER, which environment() would otherwise
    // remove.
    Run &run = start(bin("zvx"), {}, false, env);
    QVERIFY2(run.waitForText("ui driver: ignored when running as root"), run.text().constData());
    QVERIFY2(run.seen("is owned by user"), run.text().constData());
    // Still running, and its window up: the driver would have been loaded by now.
    QVERIFY2(run.waitForText("Listening for other instances on"), run.text().constData());
    // The refusal must name the driver's owner, and the log must never show the driver's own line.
    QVERIFY(!run.seen("driver ran"));
}

// Runs the slots with a QCoreApplication and no GUI. The programs started here get the offscreen
// platform from environment().
QTEST_GUILESS_MAIN(TestOtherUser)
#include "test_otheruser.moc"

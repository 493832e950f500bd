// The headless commands as a user runs them: no display, exit codes, exact lines.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Each private slot is one scenario that runs the zvx binary as a child process with a scrubbed
// environment and checks its exit code and output; a slot ending in _data supplies the rows for
// the slot of the same name without the suffix.
class TestCli : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listDevicesWithoutDevices();
    void missingFirmwareFile();
    void helpListsEveryOption();
    void unknownOption();
    void unreachableBus();
    void consoleOnlyForHeadless_data();
    void consoleOnlyForHeadless();
    void emptyOptionValue_data();
    void emptyOptionValue();
    void windowedStartWithoutDisplay_data();
    void windowedStartWithoutDisplay();
    void simulateWithoutEmulator_data();
    void simulateWithoutEmulator();
    void usageErrors_data();
    void usageErrors();
    void staleDisplay();
    void simulateQuitsInOrderOnSignals_data();
    void simulateQuitsInOrderOnSignals();

private:
    // A code of -1 means the child did not finish in time or did not exit normally; out holds
    // standard output and standard error merged, in the order the child wrote them.
    struct Result {
        int code = -1;
        QString out;
    };
    // An empty program runs m_zvx; a non-empty platform becomes QT_QPA_PLATFORM for that run only.
    Result run(const QStringList &args, const QString &program = {}, const QString &platform = {});
    // runtimeDir becomes the child's XDG_RUNTIME_DIR, so a caller can give a run its own folder
    // and inspect what the program leaves there.
    QProcessEnvironment environment(const QString &runtimeDir) const;
    // One temporary folder for the whole test case; it is HOME, the base of the XDG folders and,
    // for run(), the runtime folder as well.
    QTemporaryDir m_home;
    QString m_zvx;
    // Set only by staleDisplay, which clears it again right after its single run.
    QString m_display; // DISPLAY for the runs; empty: none
};

void TestCli::initTestCase()
{
    QVERIFY(m_home.isValid());
    // An unset ZVX_BINARY_DIR yields "/bin/zvx", and the check below then fails with that path as
    // its message.
    m_zvx = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/zvx";
    QVERIFY2(QFile::exists(m_zvx), qPrintable(m_zvx));
}

QProcessEnvironment TestCli::environment(const QString &runtimeDir) const
{
    // Starting from the system environment keeps PATH and the rest; only the variables below are
    // changed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Headless: no display at all, a private profile.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    // Removed so that a bus path set in the caller's shell cannot reach the child.
    env.remove("ZVX_VBUS");
    // Inserted after the removals above, so the only DISPLAY a child ever sees is the one
    // staleDisplay sets.
    if (!m_display.isEmpty())
        env.insert("DISPLAY", m_display);
    // The child's home and XDG folders all resolve inside m_home rather than the user's profile.
    env.insert("HOME", m_home.path());
    env.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    env.insert("XDG_DATA_HOME", m_home.filePath("data"));
    env.insert("XDG_CACHE_HOME", m_home.filePath("cache"));
    // The signal test checks this folder for the emulator's folder and the lock file.
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    return env;
}

TestCli::Result TestCli::run(const QStringList &args, const QString &program, const QString &platform)
{
    QProcess p;
    // run() uses m_home as the runtime folder, which is why windowedStartWithoutDisplay looks for
    // emulator folders in m_home.
    QProcessEnvironment env = environment(m_home.path());
    if (!platform.isEmpty())
        env.insert("QT_QPA_PLATFORM", platform);
    p.setProcessEnvironment(env);
    // Merging the channels lets tests compare the exact combined text, log lines included.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program.isEmpty() ? m_zvx : program, args);
    // After 30 seconds the child is killed and reaped, and the default Result (code -1, empty out)
    // is returned, so every check that follows fails.
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    // A crash maps to -1 as well, so a child killed by a signal can never pass as exit code 0.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

void TestCli::listDevicesWithoutDevices()
{
    // A vendor id no device matches keeps the listing empty whatever hardware is plugged in.
    const Result r = run({"--list-devices", "--vids", "ffff"});
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains("=== Connected Devices ==="), qPrintable(r.out));
    QVERIFY2(r.out.contains("No devices connected."), qPrintable(r.out));
}

void TestCli::missingFirmwareFile()
{
    // A device type is given so that the missing file is the only thing left to fail.
    const Result r = run({"--update-firmware", "/missing.bin", "--device-type", "camera"});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.out.contains("Error: Firmware file not found: /missing.bin"), qPrintable(r.out));
    // No device lookup follows.
    QVERIFY2(!r.out.contains("device", Qt::CaseInsensitive), qPrintable(r.out));
}

void TestCli::helpListsEveryOption()
{
    const Result r = run({"--help"});
    QCOMPARE(r.code, 0);
    for (const char *option : {"--console", "--syslog", "--file <file>", "--term", "--exec <task>", "--minimized",
                               "--testmode", "--debug", "--vids <vids>", "--update-firmware <file>",
                               "--device-name <name>", "--device-id <id>", "--device-type <type>",
                               "--device-vidpid <vid:pid>", "--list-devices", "--vbus <path>", "--simulate"})
        QVERIFY2(r.out.contains(QLatin1String(option)), option);
}

void TestCli::unknownOption()
{
    // Only a non-zero exit code is required, not a particular value.
    const Result r = run({"--no-such-option"});
    QVERIFY(r.code != 0);
    QVERIFY2(r.out.contains("no-such-option"), qPrintable(r.out));
    QVERIFY2(r.out.contains("Try --help."), qPrintable(r.out));
}

void TestCli::consoleOnlyForHeadless_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output"); // the whole of it
    // Runs that end by themselves without a headless command, --debug logging from the start:
    // no log line on the console, only --term's answer.
    QTest::newRow("--term") << QStringList{"--debug", "--console", "--term"} << "No instance is running.\n";
    // Even with --debug and --console, --exec prints nothing at all and exits 0.
    QTest::newRow("--exec") << QStringList{"--debug", "--console", "--exec", "disable_los"} << "";
}

void TestCli::consoleOnlyForHeadless()
{
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    const Result r = run(args);
    QCOMPARE(r.code, 0);
    // The whole output is compared, so a single log line leaking onto the console fails the row.
    QCOMPARE(r.out, output);
}

void TestCli::emptyOptionValue_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    // Each once started a window nobody could see, and it never exited.
    QTest::newRow("--update-firmware") << QStringList{"--update-firmware", ""} << "Error: --update-firmware needs a value.";
    QTest::newRow("--set-settings") << QStringList{"--set-settings", ""} << "Error: --set-settings needs a value.";
    QTest::newRow("--exec") << QStringList{"--exec", ""} << "Error: --exec needs a value.";
    // The short form reports its error under the long name --exec.
    QTest::newRow("-e") << QStringList{"-e", ""} << "Error: --exec needs a value.";
    // An empty target value is refused even though the listing itself needs no target.
    QTest::newRow("target of a listing")
        << QStringList{"--list-devices", "--device-name", ""} << "Error: --device-name needs a value.";
    // The "=" form with nothing after it counts as empty; --list-devices follows so the empty
    // value, not a missing command, is what gets reported.
    QTest::newRow("--vbus") << QStringList{"--vbus=", "--list-devices"} << "Error: --vbus needs a value.";
}

void TestCli::emptyOptionValue()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const Result r = run(args);
    QCOMPARE(r.code, 1);
    // The output must be exactly the one error line and its newline, with exit code 1.
    QCOMPARE(r.out, error + "\n");
}

void TestCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output"); // the whole of it
    // Each once ran one of the commands and dropped the rest, with exit code 0.
    QTest::newRow("read and write") << QStringList{"--get-settings", "--set-settings", "f.json"}
                                    << "Error: One command per run: --get-settings, --set-settings were given. Try --help.";
    // --output belongs to --get-thumbnail here, so the only clash reported is the pair of
    // commands.
    QTest::newRow("control and thumbnail")
        << QStringList{"--set-control", "uvc.brightness=1", "--get-thumbnail", "0", "--output", "x.jpg"}
        << "Error: One command per run: --set-control, --get-thumbnail were given. Try --help.";
    QTest::newRow("update and controls") << QStringList{"--update-firmware", "missing.bin", "--get-controls"}
                                         << "Error: One command per run: --update-firmware, --get-controls were given. Try --help.";
    // An option that is valid for other commands is still refused when the chosen command has no
    // use for it.
    QTest::newRow("option the command ignores") << QStringList{"--list-devices", "--output", "x"}
                                                << "Error: --output does not go with --list-devices. Try --help.";
    QTest::newRow("target without a command") << QStringList{"--device-id", "x"}
                                              << "Error: --device-id needs a command. Try --help.";
    // An unknown task gets no "Try --help." and instead names the tasks that are accepted.
    QTest::newRow("unknown task") << QStringList{"--exec", "bogus"}
                                  << "Error: Unknown task: bogus (the tasks are enable_los and disable_los)";
    // "/" is a folder, so the log file cannot be opened and the run stops with exit code 1.
    QTest::newRow("log file that cannot be opened") << QStringList{"--list-devices", "-q", "-f", "/"}
                                                    << "Error: Cannot open the log file /: give a regular file you can "
                                                       "write (a link is not followed)";
    // The merged output holds the JSON object line followed by the plain error line; the commands
    // are named in the order --list-devices, --get-controls although they are given the other way
    // round.
    QTest::newRow("json") << QStringList{"--get-controls", "--list-devices", "--json"}
                          << "{\"code\":\"usage\",\"error\":\"One command per run: --list-devices, --get-controls were "
                             "given\",\"hint\":\"Try --help.\"}\nError: One command per run: --list-devices, --get-controls "
                             "were given. Try --help.";
}

void TestCli::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    const Result r = run(args);
    QCOMPARE(r.code, 1);
    QCOMPARE(r.out, output + "\n");
}

void TestCli::staleDisplay()
{
    // An old SSH or tmux session's DISPLAY: the commands run offscreen all the same.
    m_display = ":99";
    // environment() picks up m_display for this run; it is cleared before any check, so a failing
    // check cannot leave it set for later slots.
    const Result r = run({"--list-devices", "--vids", "ffff"});
    m_display.clear();
    QCOMPARE(r.code, 0);
    QVERIFY2(r.out.contains("No devices connected."), qPrintable(r.out));
}

void TestCli::windowedStartWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain") << QStringList{};
    QTest::newRow("minimized") << QStringList{"--minimized"};
    // Even the emulator start needs a display and must be refused before the emulator is launched.
    QTest::newRow("emulator") << QStringList{"--simulate", "--debug"};
}

void TestCli::windowedStartWithoutDisplay()
{
    QFETCH(QStringList, args);
    // No platform is given and environment() removes every display variable, so the windowed start
    // finds nothing to show on.
    const Result r = run(args);
    QCOMPARE(r.code, 1);
    QCOMPARE(r.out, QString("Error: No display available. Use --list-devices or another command-line option, or start "
                            "it in a desktop session.\n"));
    // No emulator was started for it: its folder would be in the runtime folder.
    QVERIFY(QDir(m_home.path()).entryList({"zvx-sim-*"}, QDir::Dirs).isEmpty());
}

void TestCli::simulateWithoutEmulator_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("platform");
    // The headless command needs no platform; the windowed row gets "offscreen" so it passes the
    // display check and reaches the emulator start.
    QTest::newRow("headless") << QStringList{"--simulate", "--list-devices"} << QString();
    QTest::newRow("windowed") << QStringList{"--simulate"} << QString("offscreen");
}

void TestCli::simulateWithoutEmulator()
{
    QFETCH(QStringList, args);
    QFETCH(QString, platform);
    // A copy of the program with no emulator next to it.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString copy = bin.filePath("zvx");
    // The copy goes into a fresh folder, where QFile::copy does not meet an existing file of the
    // same name.
    QVERIFY(QFile::copy(m_zvx, copy));
    const Result r = run(args, copy, platform);
    QCOMPARE(r.code, 1);
    // The message names the copy's folder, which shows that the emulator is looked for next to the
    // program that runs, not next to m_zvx.
    QVERIFY2(r.out.contains("Error: Couldn't start the device emulator: zvx-devsim not found in " + bin.path()),
             qPrintable(r.out));
    // Real devices are not a stand-in.
    QVERIFY2(!r.out.contains("Connected Devices"), qPrintable(r.out));
}

void TestCli::simulateQuitsInOrderOnSignals_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    // The three signals must each lead to the same orderly shutdown.
    QTest::newRow("SIGPIPE") << int(SIGPIPE);
}

void TestCli::simulateQuitsInOrderOnSignals()
{
    QFETCH(int, signalNumber);
    // A separate runtime folder for each row means that lock files and emulator folders from one
    // row cannot satisfy the checks of the next.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcess p;
    // The window runs until told to stop; offscreen, it needs no display.
    QProcessEnvironment env = environment(runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(m_zvx, {"--simulate"});
    // This only confirms that the process started; readiness is polled below.
    QVERIFY(p.waitForStarted());
    // Up once the emulator runs in its private folder and the single-instance lock is taken.
    const auto entries = [&runtime](const char *pattern) {
        // QDir::System also lists sockets and other special files, so any kind of entry matching
        // the pattern is found.
        return QDir(runtime.path()).entryList({QString::fromLatin1(pattern)}, QDir::AllEntries | QDir::System);
    };
    // Polls for up to 15 seconds until both the emulator's folder and a lock file exist.
    QTRY_VERIFY_WITH_TIMEOUT(!entries("zvx-sim-*").isEmpty() && !entries("*.lock").isEmpty(), 15000);
    // The signal is sent with kill(2) directly, so SIGINT and SIGPIPE can be tested as well as
    // SIGTERM.
    QCOMPARE(::kill(pid_t(p.processId()), signalNumber), 0);
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // The program must catch the signal and exit on its own with 128 plus the signal number, for
    // example 143 for SIGTERM (15) and 130 for SIGINT (2); dying from the signal would give
    // CrashExit instead.
    QCOMPARE(p.exitCode(), 128 + signalNumber);
    // The emulator was stopped and its folder removed; the lock went with the program.
    QVERIFY2(entries("zvx-sim-*").isEmpty(), qPrintable(QDir(runtime.path()).entryList().join(',') + out));
    // The lock is the kernel's on its file: the file may stay, but nobody holds it.
    for (const QString &name : entries("*.lock")) {
        // Read-only is enough, because flock does not depend on the file's open mode.
        const int fd = ::open(QFile::encodeName(runtime.filePath(name)).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        // With LOCK_NB the call fails at once if another process holds the lock, so success means
        // nobody does; closing the descriptor releases the test's own lock.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        QVERIFY2(free, qPrintable(name + " is still held\n" + out));
    }
}

void TestCli::unreachableBus()
{
    // A wrong bus path is an error, not an empty device list.
    for (const char *command : {"--list-devices", "--dump-interfaces"}) {
        // The socket path lies inside m_home and is never created.
        const Result r = run({"--vbus", m_home.filePath("no-such.sock"), command});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Error: Cannot reach the virtual USB bus at"), qPrintable(r.out));
        // An unreachable bus must not fall back to the empty-list text.
        QVERIFY2(!r.out.contains("No devices connected."), qPrintable(r.out));
    }
}

// The test process itself runs without a GUI application, so it needs no display either.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"

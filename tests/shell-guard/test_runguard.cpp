// The single-instance guard seen from outside: real zvx processes in an isolated per-user
// environment.
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
constexpr int kTimeoutMs = 20000;

// zvx with the output of both channels in one buffer, killed if a test leaves it running.
// Outside the headless commands the program logs only to its log file (the per-user fallback
// zvx.log, shared by the instances of one test), so that file is searched too.
struct Instance {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QByteArray output;
    QString logPath;

    bool seen(const QByteArray &text) const
    {
        if (output.contains(text))
            return true;
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) && log.readAll().contains(text);
    }

    ~Instance()
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    bool waitForOutput(const QByteArray &text, int timeoutMs = kTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!seen(text)) {
            output += process->readAll();
            if (seen(text))
                break;
            if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
                return false;
            process->waitForReadyRead(100);
        }
        return true;
    }

    bool waitForExit(int timeoutMs = kTimeoutMs)
    {
        const bool done = process->waitForFinished(timeoutMs);
        output += process->readAll();
        return done;
    }
};
} // namespace

class TestRunGuard : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void secondStartRestoresFirstAndTermEndsIt();
    void startAfterCrashedInstance();
    void onlyTheExactTerminateMessageQuits();
    void commandsWithoutInstance_data();
    void commandsWithoutInstance();
    void unknownTaskFails();

private:
    Instance &launch(const QStringList &args = {});
    QString serverPath() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<std::unique_ptr<Instance>> m_instances;
};

void TestRunGuard::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestRunGuard::cleanup()
{
    m_instances.clear();
    m_dir.reset();
}

Instance &TestRunGuard::launch(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir->path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir->filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("HOME"), m_dir->path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("app_=true"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("ZVX_VBUS"));

    auto instance = std::make_unique<Instance>();
    instance->logPath = m_dir->filePath(QStringLiteral("zvx.log"));
    // Lines of earlier instances must not answer for this one.
    QFile::remove(instance->logPath);
    instance->process->setProcessEnvironment(env);
    instance->process->setProcessChannelMode(QProcess::MergedChannels);
    instance->process->start(qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx"), args);
    m_instances.push_back(std::move(instance));
    return *m_instances.back();
}

// Every instance derives the same name: hex SHA-256 of the application name and domain.
QString TestRunGuard::serverPath() const
{
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayLiteral("Zorvi Camera Controller") + QByteArrayLiteral("zorvi"),
                                 QCryptographicHash::Sha256);
    return m_dir->filePath(QString::fromLatin1(digest.toHex()));
}

void TestRunGuard::secondStartRestoresFirstAndTermEndsIt()
{
    Instance &first = launch();
    QVERIFY2(first.waitForOutput("Listening for other instances on"), first.output.constData());
    QVERIFY(QFileInfo(serverPath()).exists());

    Instance &second = launch();
    QVERIFY(second.waitForExit());
    QCOMPARE(second.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process->exitCode(), 0);
    QVERIFY2(second.seen("Another instance is running."), second.output.constData());
    QVERIFY2(first.waitForOutput("Another instance asked to show the window."), first.output.constData());
    QCOMPARE(first.process->state(), QProcess::Running);

    // A headless command runs beside the window: it neither stops at its lock nor knocks on it.
    Instance &listing = launch({QStringLiteral("--list-devices")});
    QVERIFY(listing.waitForExit());
    QCOMPARE(listing.process->exitCode(), 0);
    QVERIFY2(!listing.output.contains("Another instance is running"), listing.output.constData());

    Instance &term = launch({QStringLiteral("--term")});
    QVERIFY(term.waitForExit());
    QCOMPARE(term.process->exitCode(), 0);
    QVERIFY2(term.seen("Attempting to terminate other instances."), term.output.constData());
    QVERIFY2(term.output.contains("Asked the running instance to stop.\n"), term.output.constData());
    QVERIFY(first.waitForExit());
    QCOMPARE(first.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.process->exitCode(), 0);
    QVERIFY2(first.seen("Received terminate signal."), first.output.constData());

    // Nothing left to stop: said as well, and still no failure.
    Instance &again = launch({QStringLiteral("--term")});
    QVERIFY(again.waitForExit());
    QCOMPARE(again.process->exitCode(), 0);
    QVERIFY2(again.output.contains("No instance is running.\n"), again.output.constData());
    QVERIFY(!again.output.contains("Asked the running instance to stop."));
}

void TestRunGuard::startAfterCrashedInstance()
{
    Instance &crashed = launch();
    QVERIFY2(crashed.waitForOutput("Listening for other instances on"), crashed.output.constData());
    crashed.process->kill(); // SIGKILL: no clean-up runs
    QVERIFY(crashed.waitForExit());
    QVERIFY(QFileInfo::exists(serverPath())); // the dead instance's socket is still there

    Instance &next = launch();
    QVERIFY2(next.waitForOutput("Listening for other instances on"), next.output.constData());

    // The new instance really is the running one: a further start knocks at it.
    Instance &knock = launch();
    QVERIFY(knock.waitForExit());
    QCOMPARE(knock.process->exitCode(), 0);
    QVERIFY2(knock.seen("Another instance is running."), knock.output.constData());
    QVERIFY2(next.waitForOutput("Another instance asked to show the window."), next.output.constData());
    QCOMPARE(next.process->state(), QProcess::Running);
}

void TestRunGuard::onlyTheExactTerminateMessageQuits()
{
    Instance &first = launch();
    QVERIFY2(first.waitForOutput("Listening for other instances on"), first.output.constData());

    // The terminate bytes followed by one more are just a knock.
    {
        QLocalSocket socket;
        socket.connectToServer(serverPath());
        QVERIFY(socket.waitForConnected(kTimeoutMs));
        socket.write(QByteArrayLiteral("\xFC\xEE\xCD\xBE\x00"));
        QVERIFY(socket.waitForBytesWritten(kTimeoutMs));
        QVERIFY2(first.waitForOutput("Another instance asked to show the window."), first.output.constData());
        socket.disconnectFromServer();
    }
    QVERIFY(!first.process->waitForFinished(500));
    QVERIFY(!first.seen("Received terminate signal."));

    // The exact message quits even when it arrives in two pieces.
    QLocalSocket socket;
    socket.connectToServer(serverPath());
    QVERIFY(socket.waitForConnected(kTimeoutMs));
    socket.write(QByteArrayLiteral("\xFC\xEE"));
    QVERIFY(socket.waitForBytesWritten(kTimeoutMs));
    QTest::qWait(200);
    socket.write(QByteArrayLiteral("\xCD\xBE"));
    QVERIFY(socket.waitForBytesWritten(kTimeoutMs));
    QVERIFY(first.waitForExit());
    QCOMPARE(first.process->exitCode(), 0);
    QVERIFY2(first.seen("Received terminate signal."), first.output.constData());
}

void TestRunGuard::commandsWithoutInstance_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("term") << QStringList{QStringLiteral("--term")};
    // A per-user build: the elevated tasks have nothing to do and touch no autostart entry.
    QTest::newRow("exec enable_los") << QStringList{QStringLiteral("--exec"), QStringLiteral("enable_los")};
    QTest::newRow("exec disable_los") << QStringList{QStringLiteral("--exec"), QStringLiteral("disable_los")};
}

void TestRunGuard::unknownTaskFails()
{
    // A task that does not exist is the caller's mistake: exit 1 with what the tasks are.
    Instance &command = launch({QStringLiteral("--exec"), QStringLiteral("reboot")});
    QVERIFY(command.waitForExit());
    QCOMPARE(command.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(command.process->exitCode(), 1);
    QVERIFY2(command.seen("Unknown task: reboot"), command.output.constData());
    QVERIFY(!QFileInfo::exists(serverPath()));
}

void TestRunGuard::commandsWithoutInstance()
{
    QFETCH(QStringList, args);
    Instance &command = launch(args);
    QVERIFY(command.waitForExit());
    QCOMPARE(command.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(command.process->exitCode(), 0);
    QVERIFY2(!command.seen("Listening for other instances on"), command.output.constData());
    QVERIFY(!QFileInfo::exists(serverPath()));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("config/autostart"))));
}

QTEST_GUILESS_MAIN(TestRunGuard)
#include "test_runguard.moc"

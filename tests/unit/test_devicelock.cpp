/*
 * Tests DeviceLock, a per-device lock file kept in the folder named by ZVX_LOCK_DIR. It covers how
 * keys become lock file names, Busy and Acquired results between holders in one process and across
 * forked processes, refusal of lock paths that are not regular files, and moving a held lock.
 * initTestCase points the folder at a private temporary directory, and every later test relies on
 * that. Forked children report back to the parent through pipes, so the parent only checks once
 * the child has acted.
 */
#include "zorvimd/devicelock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using zmd::DeviceLock;

class TestDeviceLock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fileNames_data();
    void fileNames();
    void secondHolderIsBusyUntilRelease();
    void otherProcessIsNamedAndItsDeathFrees();
    void otherUserIsRefused();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();
    void moveKeepsTheLock();

private:
    // The directory exists for the whole run and is removed when the test object is destroyed.
    QTemporaryDir m_dir;
};

void TestDeviceLock::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // This is set before lockFolder() is first called, and the check confirms that the folder
    // follows the variable.
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(m_dir.path()));
    QCOMPARE(DeviceLock::lockFolder(), m_dir.path());
}

// A name is "zvx-device-" plus the key with "/" and "." replaced by "_". Keys that were altered,
// are empty, or are longer than 64 characters (the long row shows 64 kept) also get "-" plus a
// 12-character digest. So "../../etc/x" becomes "______etc_x-…".
void TestDeviceLock::fileNames_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("digest");
    QTest::newRow("serial") << "LK4A0012" << "zvx-device-LK4A0012" << false;
    QTest::newRow("path") << "/dev/hidraw3" << "zvx-device-_dev_hidraw3-" << true;
    QTest::newRow("dotdot") << "../../etc/x" << "zvx-device-______etc_x-" << true;
    QTest::newRow("empty") << "" << "zvx-device--" << true;
    QTest::newRow("long") << QString(200, u'A') << "zvx-device-" + QString(64, u'A') + '-' << true;
}

void TestDeviceLock::fileNames()
{
    QFETCH(QString, key);
    QFETCH(QString, prefix);
    QFETCH(bool, digest);
    const QString name = DeviceLock::fileNameFor(key);
    QVERIFY2(name.startsWith(prefix), qPrintable(name));
    QVERIFY(name.endsWith(".lock"));
    QVERIFY(!name.contains('/'));
    // A digested name is the prefix, 12 digest characters and ".lock". For "zvx-device-LK4A0012"
    // that would be 19+17=36, but the name is 24, so the row is false.
    QCOMPARE(name.size() == prefix.size() + 5 + 12, digest);
    // Keys that sanitise alike still get their own files.
    if (digest)
        QVERIFY(name != DeviceLock::fileNameFor(key + "x"));
}

void TestDeviceLock::secondHolderIsBusyUntilRelease()
{
    DeviceLock first;
    QCOMPARE(first.acquire("SER-1", 0), DeviceLock::Result::Acquired);
    QVERIFY(first.isHeld());

    DeviceLock second;
    QCOMPARE(second.acquire("SER-1", 120), DeviceLock::Result::Busy);
    // The holder is this same process, so Busy is expected even between two objects in one
    // process, and the pid reported is our own.
    QCOMPARE(second.holderPid(), qint64(::getpid()));
    QVERIFY(second.errorString().contains(QString::number(::getpid())));
    QVERIFY(!second.isHeld());

    // Another device is not held by the first.
    DeviceLock other;
    QCOMPARE(other.acquire("SER-2", 0), DeviceLock::Result::Acquired);

    first.release();
    // The object that was refused can retry after the release without being recreated.
    QCOMPARE(second.acquire("SER-1", 0), DeviceLock::Result::Acquired);
}

void TestDeviceLock::otherProcessIsNamedAndItsDeathFrees()
{
    // The pipe makes the parent wait until the child holds the lock. Without it, the parent could
    // take the lock first.
    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(ready[0]);
        DeviceLock lock;
        const char ok = lock.acquire("SER-3", 0) == DeviceLock::Result::Acquired ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        // The child never returns into the test framework, and it keeps the lock until it is
        // killed.
        for (;;)
            ::pause(); // held until killed
    }
    ::close(ready[1]);
    char ok = 0;
    QCOMPARE(::read(ready[0], &ok, 1), ssize_t(1));
    ::close(ready[0]);
    QCOMPARE(ok, '1');

    DeviceLock lock;
    QCOMPARE(lock.acquire("SER-3", 0), DeviceLock::Result::Busy);
    QCOMPARE(lock.holderPid(), qint64(child));

    // A holder that dies without releasing frees the device.
    ::kill(child, SIGKILL);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(lock.acquire("SER-3", 0), DeviceLock::Result::Acquired);
}

// sudo zvx beside a user's session: the user's updater must see the root one's lock.
void TestDeviceLock::otherUserIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run a second user");
    const QString shared = m_dir.filePath("shared");
    QVERIFY(QDir().mkpath(shared));
    // The temporary directory needs 0755 so that uid 65534 can reach "shared". "shared" itself is
    // world-writable with the sticky bit.
    QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    // The variable is switched only for root's acquire and then restored, so later tests keep
    // using m_dir.
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(shared));
    DeviceLock root;
    const auto acquired = root.acquire("SER-5", 0);
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(m_dir.path()));
    QCOMPARE(acquired, DeviceLock::Result::Acquired);

    int answer[2];
    QCOMPARE(::pipe(answer), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(answer[0]);
        qint64 reply = -1;
        // The gid is dropped first, because setgid fails once the process is no longer root. The
        // reply stays -1 if dropping fails, is -2 if the result is not Busy, and is otherwise the
        // holder's pid.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            qputenv("ZVX_LOCK_DIR", QFile::encodeName(shared));
            DeviceLock lock;
            reply = lock.acquire("SER-5", 0) == DeviceLock::Result::Busy ? lock.holderPid() : -2;
        }
        (void)!::write(answer[1], &reply, sizeof reply);
        ::_exit(0);
    }
    ::close(answer[1]);
    qint64 reply = 0;
    QCOMPARE(::read(answer[0], &reply, sizeof reply), ssize_t(sizeof reply));
    ::close(answer[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The holder reported to the unprivileged child must be this root process.
    QCOMPARE(reply, qint64(::getpid()));
}

void TestDeviceLock::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symlink") << "symlink";
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("directory") << "directory";
}

void TestDeviceLock::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    const QString key = "PLANTED-" + kind;
    // The planted object sits at the exact path fileNameFor gives for the key.
    const QString path = m_dir.filePath(DeviceLock::fileNameFor(key));
    const QString target = m_dir.filePath("target-" + kind);
    if (kind == "symlink") {
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.close();
        QVERIFY(QFile::link(target, path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    DeviceLock lock;
    QCOMPARE(lock.acquire(key, 0), DeviceLock::Result::Error);
    QVERIFY(!lock.errorString().isEmpty());
    QVERIFY(!lock.isHeld());
    if (kind == "symlink")
        QCOMPARE(QFileInfo(target).size(), 0); // nothing written through the link
}

void TestDeviceLock::moveKeepsTheLock()
{
    DeviceLock moved;
    {
        DeviceLock lock;
        QCOMPARE(lock.acquire("SER-4", 0), DeviceLock::Result::Acquired);
        // Move assignment hands the held lock over, so it survives the end of the inner scope.
        moved = std::move(lock);
        QVERIFY(!lock.isHeld()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    }
    QVERIFY(moved.isHeld());
    DeviceLock probe;
    QCOMPARE(probe.acquire("SER-4", 0), DeviceLock::Result::Busy);
    moved.release();
    // The probe can retry once the moved-to object releases the lock.
    QCOMPARE(probe.acquire("SER-4", 0), DeviceLock::Result::Acquired);
}

QTEST_GUILESS_MAIN(TestDeviceLock)
#include "test_devicelock.moc"

// Launch at sign-in through the user's XDG autostart entry.
#include "shell/launchonstart.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// A missing or unreadable file gives an empty array, which then fails any content comparison
// instead of aborting.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened and every byte of data was written.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}
} // namespace

// Runs the autostart helpers against a temporary XDG_CONFIG_HOME, so each test starts without an
// entry.
class TestAutostart : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void readEntry_data();
    void readEntry();
    void enableDisableRoundTrip();
    void changingKeepsOtherLines();
    void execLineQuotesProgramPath_data();
    void execLineQuotesProgramPath();
    void unwritableLocationFails();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before each test: a new temporary folder every time, so no entry carries over from one test
// to the next.
void TestAutostart::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The helpers derive the autostart folder from this variable; the config folder itself is not
    // created here.
    qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toUtf8());
}

void TestAutostart::cleanup()
{
    m_dir.reset();
}

void TestAutostart::readEntry_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no Hidden key") << QByteArray("[Desktop Entry]\nType=Application\nExec=zvx\n") << true;
    QTest::newRow("Hidden=false") << QByteArray("[Desktop Entry]\nExec=zvx\nHidden=false\n") << true;
    QTest::newRow("Hidden=true") << QByteArray("[Desktop Entry]\nHidden=true\nExec=zvx\n") << false;
    // Spaces around the equals sign are accepted when the key is read.
    QTest::newRow("spaces around =") << QByteArray("[Desktop Entry]\nHidden = true\n") << false;
    // Any value other than false counts as hidden.
    QTest::newRow("unknown value") << QByteArray("[Desktop Entry]\nHidden=maybe\n") << false;
    // A commented-out key is ignored, leaving the entry enabled.
    QTest::newRow("commented out") << QByteArray("[Desktop Entry]\n#Hidden=true\n") << true;
    // Only the [Desktop Entry] group counts; Hidden in another group has no effect.
    QTest::newRow("other group only")
        << QByteArray("[Desktop Entry]\nExec=zvx\n\n[Desktop Action Quit]\nHidden=true\n") << true;
}

void TestAutostart::readEntry()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, enabled);
    const QString path = m_dir->filePath(QStringLiteral("entry.desktop"));
    // Checked before the file is written, so a missing file must read as disabled.
    QVERIFY(!utils::autostartEntryEnabled(path)); // no file, no launch
    QVERIFY(writeFile(path, content));
    QCOMPARE(utils::autostartEntryEnabled(path), enabled);
}

void TestAutostart::enableDisableRoundTrip()
{
    const QString path = m_dir->filePath(QStringLiteral("config/autostart/zorvi-camera-controller.desktop"));
    // The entry path is the autostart folder under XDG_CONFIG_HOME plus the fixed file name.
    QCOMPARE(utils::userAutostartPath(), path);
    QVERIFY(!utils::launchOnStart());

    QVERIFY(utils::setLaunchOnStart(true));
    QVERIFY(utils::launchOnStart());
    const QByteArray enabled = readFile(path);
    // The Exec line holds the running executable's path in quotes, followed by --minimized.
    const QByteArray exec =
        "Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\" --minimized\n";
    QVERIFY2(enabled.contains(exec), enabled.constData());
    QVERIFY(enabled.startsWith("[Desktop Entry]\n"));
    QVERIFY(enabled.contains("\nHidden=false\n"));

    // Disabling keeps the entry and only flips the key.
    QVERIFY(utils::setLaunchOnStart(false));
    QVERIFY(QFileInfo::exists(path));
    QVERIFY(!utils::launchOnStart());
    QByteArray disabled = enabled;
    disabled.replace("Hidden=false", "Hidden=true");
    // Compared byte for byte: only the Hidden value differs from the enabled file.
    QCOMPARE(readFile(path), disabled);

    QVERIFY(utils::setLaunchOnStart(true));
    QVERIFY(utils::launchOnStart());
    // Enabling again reproduces the first file exactly, so toggling loses nothing.
    QCOMPARE(readFile(path), enabled);
}

void TestAutostart::changingKeepsOtherLines()
{
    const QString path = m_dir->filePath(QStringLiteral("entry.desktop"));
    QVERIFY(writeFile(path, "# installed by hand\n[Desktop Entry]\nName=Zorvi\nExec=/opt/zvx --minimized\n\n"
                            "[Desktop Action Quit]\nExec=/opt/zvx --term\n"));
    // On an existing file the given program path is not written and the Exec line stays; Hidden is
    // added at the end of the [Desktop Entry] group, before the blank line that starts the next
    // group.
    QVERIFY(utils::writeAutostartEntry(path, false, QStringLiteral("/elsewhere/zvx")));
    QCOMPARE(readFile(path), QByteArray("# installed by hand\n[Desktop Entry]\nName=Zorvi\nExec=/opt/zvx --minimized\n"
                                        "Hidden=true\n\n[Desktop Action Quit]\nExec=/opt/zvx --term\n"));
    // The second write changes the Hidden line in place instead of adding another one.
    QVERIFY(utils::writeAutostartEntry(path, true, QStringLiteral("/elsewhere/zvx")));
    QCOMPARE(readFile(path), QByteArray("# installed by hand\n[Desktop Entry]\nName=Zorvi\nExec=/opt/zvx --minimized\n"
                                        "Hidden=false\n\n[Desktop Action Quit]\nExec=/opt/zvx --term\n"));
}

void TestAutostart::execLineQuotesProgramPath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("execLine");
    // A space needs only the surrounding quotes.
    QTest::newRow("space") << QStringLiteral("/opt/My Apps/zvx") << QByteArray("Exec=\"/opt/My Apps/zvx\" --minimized");
    // In the file each of $, " and ` gets two backslashes before it: one from quoting the
    // argument, and that one doubled by the file's string escaping.
    QTest::newRow("dollar, quote, backtick")
        << QStringLiteral("/home/u/$x\"`y/zvx") << QByteArray("Exec=\"/home/u/\\\\$x\\\\\"\\\\`y/zvx\" --minimized");
    // A single backslash becomes four in the file through the same two rounds of escaping.
    QTest::newRow("backslash") << QStringLiteral("/a\\b/zvx") << QByteArray("Exec=\"/a\\\\\\\\b/zvx\" --minimized");
    // A percent sign is doubled so it is not read as a field code.
    QTest::newRow("percent") << QStringLiteral("/opt/100%/zvx") << QByteArray("Exec=\"/opt/100%%/zvx\" --minimized");
}

void TestAutostart::execLineQuotesProgramPath()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, execLine);
    const QString path = m_dir->filePath(QStringLiteral("entry.desktop"));
    QVERIFY(utils::writeAutostartEntry(path, true, program));
    // Split into lines, so the expected Exec line must appear whole and exactly.
    const QList<QByteArray> lines = readFile(path).split('\n');
    QVERIFY2(lines.contains(execLine), readFile(path).constData());
    QVERIFY(utils::autostartEntryEnabled(path));

    // A line break in the path would let it write keys of its own.
    const QString other = m_dir->filePath(QStringLiteral("other.desktop"));
    // The write is refused outright, and no file is left behind.
    QVERIFY(!utils::writeAutostartEntry(other, true, program + QStringLiteral("\nHidden=true")));
    QVERIFY(!QFileInfo::exists(other));
}

void TestAutostart::unwritableLocationFails()
{
    // The config folder is a plain file, so the autostart folder cannot be made.
    QVERIFY(writeFile(m_dir->filePath(QStringLiteral("config")), "not a folder"));
    // Fails instead of reporting success, and the state read back stays disabled.
    QVERIFY(!utils::setLaunchOnStart(true));
    QVERIFY(!utils::launchOnStart());
}

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"

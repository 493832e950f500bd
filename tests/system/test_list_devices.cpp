// `zvx --vbus PATH --list-devices` against the emulator with the default scene's products:
// the camera, the paired video bar as one device, and the audio-only bar.

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestListDevices : public QObject {
    Q_OBJECT
private slots:
    void listsTheScene();
};

// Starts the emulator on a socket inside a temporary directory, runs zvx once against it, then
// parses its listing.
void TestListDevices::listsTheScene()
{
    // Both executables come from ZVX_BINARY_DIR/bin; the test fails at once if either is absent.
    const QString bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    QVERIFY(QFileInfo::exists(bin + "zvx") && QFileInfo::exists(bin + "zvx-devsim"));
    QTemporaryDir dir;
    const QString sock = dir.path() + "/vbus.sock";
    QProcess emu;
    emu.setProcessChannelMode(QProcess::MergedChannels);
    emu.start(bin + "zvx-devsim",
              {"--socket", sock, "--scene", qEnvironmentVariable("ZVX_SOURCE_DIR") + "/tests/system/scene-listing.json"});
    QVERIFY(emu.waitForStarted());
    // Polls until the emulator has created its socket, so zvx is not started before the bus
    // exists.
    QTRY_VERIFY(QFileInfo::exists(sock));

    QProcess zvx;
    zvx.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_LOGGING_RULES", "*.debug=false");
    // zvx runs once per user: a private profile keeps it clear of any other instance.
    for (const char *sub : {"home", "config", "runtime"})
        QVERIFY(QDir(dir.path()).mkpath(sub));
    // Owner-only permissions, as an XDG runtime directory is expected to have.
    QFile::setPermissions(dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
    // Keeps an inherited ZVX_VBUS out of zvx's environment, leaving --vbus as the only bus it is
    // given.
    env.remove("ZVX_VBUS");
    zvx.setProcessEnvironment(env);
    zvx.start(bin + "zvx", {"--vbus", sock, "--list-devices"});
    // Output is read only after zvx exits, since both channels are merged and read in one go.
    QVERIFY(zvx.waitForFinished(30000));
    const QString out = QString::fromUtf8(zvx.readAll());
    // The emulator is stopped before any comparison below can return early from the test.
    emu.terminate();
    emu.waitForFinished(3000);
    QCOMPARE(zvx.exitCode(), 0);

    // On failure the full listing is printed as the message.
    QVERIFY2(out.contains("Found 3 device(s):"), qPrintable(out));
    // One block per device: name, id, type, VID:PID, serial, caps.
    const QRegularExpression block(
        "Name:\\s+(.*)\\n.*ID:\\s+(\\S+)\\n.*Type:\\s+(\\S+)\\n.*VID:PID:\\s+(\\S+)\\n.*Serial:\\s+(\\S*)\\n.*Caps:\\s+(.*)\\n");
    // Keyed by VID:PID, so two blocks with the same pair collapse into one and the size check of 3
    // fails.
    QMap<QString, QStringList> byVidPid;
    for (auto it = block.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        // Stored as name, type, serial, caps; the ID in capture 2 is matched but not kept.
        byVidPid[m.captured(4)] = {m.captured(1).trimmed(), m.captured(3), m.captured(5), m.captured(6).trimmed()};
    }
    QCOMPARE(byVidPid.size(), 3);
    // mid(0, 3) compares name, type and serial, leaving the caps string to the checks below.
    QCOMPARE(byVidPid.value("3f5b:4068").mid(0, 3), (QStringList{"Lumo K4", "camera", "LK4A0012"}));
    QCOMPARE(byVidPid.value("3f5b:4074").mid(0, 3), (QStringList{"Sonra T3", "bar", "ST3B0042"}));
    QCOMPARE(byVidPid.value("3f5b:4060").mid(0, 3), (QStringList{"Sonra T1", "audio", "ST1C0007"}));
    // Caps are checked by substring, so extra capabilities are allowed; the audio-only bar's caps
    // are not checked.
    for (const char *cap : {"hid", "uvc"})
        QVERIFY(byVidPid.value("3f5b:4068").value(3).contains(cap));
    for (const char *cap : {"hid", "uvc", "uac"})
        QVERIFY(byVidPid.value("3f5b:4074").value(3).contains(cap));
}

QTEST_GUILESS_MAIN(TestListDevices)
#include "test_list_devices.moc"

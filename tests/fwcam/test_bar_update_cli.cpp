// `zvx --update-firmware` on bars, end to end against the emulator and the dfu-util stand-in:
// a stop in each phase ends with the bar back and recorded, a bar left in its bootloader is
// listed and recovered by its id, the version rule and its overrides, files that are not
// firmware, a second updater of the same bar, and the overall percent of --json.

#include "support/bundlebuilder.h"
#include "support/emulator.h"
#include "support/signalstaken.h"

#include "zorvimd/devicelock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

namespace {
// Holds a running zvx process and everything it has printed so far. The wait helpers drain both
// pipes on each poll, so out and err always hold the whole output seen up to that moment.
struct Zvx {
    QProcess p;
    QString out;
    QString err;

    // Appends only what is available now, decoded as UTF-8; nothing is ever dropped from out or
    // err.
    void pump()
    {
        out += QString::fromUtf8(p.readAllStandardOutput());
        err += QString::fromUtf8(p.readAllStandardError());
    }
    // Searches the accumulated text rather than the latest read, so a marker split across two
    // reads is still found. Returns false if ms (60 s by default) passes first.
    bool waitText(const QString &text, int ms = 60000)
    {
        return QTest::qWaitFor([&] {
            pump();
            return out.contains(text) || err.contains(text);
        }, ms);
    }
    // Waits up to ms (5 minutes by default) for the process to end. On timeout it kills the
    // process, allows 2 s and returns -1. A process ended by a signal it did not handle is a
    // CrashExit and also gives -1. So an expected 128 + SIGINT = 130 passes only if zvx catches
    // the signal and exits with that code itself.
    int finish(int ms = 300000)
    {
        const bool ended = QTest::qWaitFor([&] {
            pump();
            return p.state() == QProcess::NotRunning;
        }, ms);
        if (!ended) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        // A last read after exit picks up output written between the final poll and the end of the
        // process.
        pump();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    void signal(int number) { ::kill(pid_t(p.processId()), number); }
};
} // namespace

// Each test function gets a fresh emulator and temporary folder from init, and cleanup drops both.
// Tests therefore share no devices, history or locks.
class TestBarUpdateCli : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void stopInEachPhase_data();
    void stopInEachPhase();
    void strandedBarIsListedAndRecovered();
    void versionRule_data();
    void versionRule();
    void readerGoneMidUpdate();
    void notAFirmwareFile();
    void barBundleRefusedByACamera();
    void secondUpdaterIsRefused();
    void barRefusesAnImageAlone();
    void percentOnlyGoesUp();

private:
    QProcessEnvironment env() const;
    bool start(Zvx &z, const QStringList &args);
    int run(const QStringList &args, QString *out = nullptr, QString *err = nullptr);
    QString bundle(const QByteArray &version, bool withCamera = false);
    QJsonObject t1(const QString &version, int enterMs, int applyMs) const;
    void plugT3();
    QJsonObject lastHistory() const;
    // Reads the emulator's counters.dfu_requests for a device. toInt gives 0 when the counter is
    // absent, and the tests use 0 to mean no DFU command ever reached the bar.
    int dfuRequests(const QString &id) { return emu->state(id).value("counters").toObject().value("dfu_requests").toInt(); }

    // Created anew in init and released in cleanup, emulator first.
    std::unique_ptr<Emulator> emu;
    std::unique_ptr<QTemporaryDir> dir;
    // Folder of the built binaries taken from ZVX_BINARY_DIR, with a trailing slash so names can
    // be appended directly.
    QString bin;
};

// Fails the test at once if either binary is missing. It builds the per-test folder tree that
// env() points the child processes at.
void TestBarUpdateCli::init()
{
    bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    QVERIFY(QFileInfo::exists(bin + "zvx"));
    QVERIFY(QFileInfo::exists(bin + "zvx-dfu-util"));
    dir = std::make_unique<QTemporaryDir>();
    for (const char *sub : {"home", "config", "runtime", "state", "locks", "tmp"})
        QVERIFY(QDir(dir->path()).mkpath(sub));
    // The runtime folder is made owner-only, as the XDG base directory rules expect of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set in this process too, so a DeviceLock taken by the test itself uses the same lock folder
    // as the zvx children.
    qputenv("ZVX_LOCK_DIR", QFile::encodeName(dir->filePath("locks")));
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
}

void TestBarUpdateCli::cleanup()
{
    emu.reset();
    dir.reset();
}

// Starts from the real environment but moves HOME, the XDG folders, TMPDIR and the lock folder
// into the per-test folder. Config, history (state/zvx/history.json) and temporary files are
// therefore isolated per test. Debug logging is turned off. ZVX_VBUS is removed so the only bus is
// the socket given with --vbus in start().
QProcessEnvironment TestBarUpdateCli::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_LOGGING_RULES", "*.debug=false");
    e.insert("HOME", dir->filePath("home"));
    e.insert("XDG_CONFIG_HOME", dir->filePath("config"));
    e.insert("XDG_RUNTIME_DIR", dir->filePath("runtime"));
    e.insert("XDG_STATE_HOME", dir->filePath("state"));
    e.insert("TMPDIR", dir->filePath("tmp"));
    e.insert("ZVX_LOCK_DIR", dir->filePath("locks"));
    e.remove("ZVX_VBUS");
    return e;
}

// Every zvx run is pointed at the emulator's socket ahead of the test's own arguments.
bool TestBarUpdateCli::start(Zvx &z, const QStringList &args)
{
    z.p.setProcessEnvironment(env());
    z.p.start(bin + "zvx", QStringList{"--vbus", emu->socketPath()} + args);
    return z.p.waitForStarted(30000); // a loaded machine starts processes slowly
}

// Runs zvx to its end and returns -1 if it could not start, otherwise the result of finish(). out
// and err are filled only when given.
int TestBarUpdateCli::run(const QStringList &args, QString *out, QString *err)
{
    Zvx z;
    if (!start(z, args))
        return -1;
    const int code = z.finish();
    if (out)
        *out = z.out;
    if (err)
        *err = z.err;
    return code;
}

// Writes a .pfa into the temporary folder, named from the arguments; for example ("1.9.5", true)
// gives bar-1.9.5-cam.pfa. The bar image is 4000 bytes. The camera variant adds a 500-byte
// CAMERAIMAGE and a 30 * 1024 + 11 = 30731-byte CAMERAIMAGE_T3. It returns an empty string if the
// bundle cannot be written.
QString TestBarUpdateCli::bundle(const QByteArray &version, bool withCamera)
{
    const QString path = dir->filePath(QString::fromLatin1("bar-" + version + (withCamera ? "-cam" : "") + ".pfa"));
    QByteArray meta = "IMAGE=bar.img\nFW_VERSION=" + version + "\n";
    QList<QPair<QByteArray, QByteArray>> images{{"bar.img", QByteArray(4000, 'a')}};
    if (withCamera) {
        meta += "CAMERAIMAGE=t2cam.bin\nCAMERAIMAGE_T3=t3cam.bin\n";
        images.append({"t2cam.bin", QByteArray(500, '2')});
        images.append({"t3cam.bin", QByteArray(30 * 1024 + 11, 'c')});
    }
    return BundleBuilder::standard(images, meta).write(path) ? path : QString();
}

// Describes a bar audio device with id "t1" and serial ST1C0007, with no boot NACK delay and no
// interfaces. enterMs and applyMs are emulator times for entering and applying DFU. By the scaling
// in plugT3's comment, 40000 becomes 2 s and 3000 becomes 0.15 s.
QJsonObject TestBarUpdateCli::t1(const QString &version, int enterMs, int applyMs) const
{
    QJsonObject t = barAudioDevice("t1", "4060", "ST1C0007", "4", "usb1-port4", "usb2-port4");
    t.insert("model", "sonra-t1");
    t.insert("product", "Zorvi Sonra T1 Audio");
    t.insert("fw_version", version);
    t.insert("boot_nack_ms", 0);
    t.insert("dfu_enter_ms", enterMs);
    t.insert("dfu_apply_ms", applyMs);
    t.remove("interfaces");
    return t;
}

// Plugs the two halves of one bar, which share serial ST3B0042. The audio half goes from 1.9.2 to
// 1.9.5 and the camera half from 1.4.0 to 1.5.0. The camera's install and restart times give a
// later phase room for the checks.
void TestBarUpdateCli::plugT3()
{
    QJsonObject audio = barAudioDevice("t3audio", "4074", "ST3B0042", "3.2", "usb1-port3", "usb2-port3");
    audio.insert("model", "sonra-t3-audio");
    audio.insert("product", "Zorvi Sonra T3 Audio");
    audio.insert("fw_version", "1.9.2");
    audio.insert("update_version", "1.9.5");
    audio.insert("boot_nack_ms", 0);
    audio.insert("dfu_enter_ms", 40000); // 2 s at the time factor: room for a signal
    audio.insert("dfu_apply_ms", 40000);
    audio.remove("interfaces");
    QJsonObject cam = cameraDevice("t3cam", "4079", "ST3B0042", "3.1", "usb2-port3", "usb1-port3");
    cam.insert("product", "Zorvi Sonra T3 Camera");
    cam.insert("firmware", QJsonObject{{"version", "1.4.0"}, {"update_version", "1.5.0"}});
    cam.insert("install_ms", 1000);
    cam.insert("restart_ms", 3000);
    QVERIFY(emu->plug(audio));
    QVERIFY(emu->plug(cam));
}

// Reads the last entry of the history file kept under XDG_STATE_HOME. It gives an empty object
// when the file is missing, is not an array or is empty, so a comparison of result then fails
// against an empty string.
QJsonObject TestBarUpdateCli::lastHistory() const
{
    QFile f(dir->filePath("state/zvx/history.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
    return all.isEmpty() ? QJsonObject() : all.last().toObject();
}

// Each row names the bar, the output after which a signal is sent, the signal, the expected exit
// code and the history result.
void TestBarUpdateCli::stopInEachPhase_data()
{
    QTest::addColumn<QString>("bar");    // "t1" or "t3"
    QTest::addColumn<QString>("marker"); // the signal follows this output
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("result");
    // From the DFU command on, a stop waits for the bar's return.
    QTest::newRow("t1 entering DFU") << "t1" << "DFU command sent successfully" << SIGINT << 0 << "success";
    // The dfu_transfer_error fault set in stopInEachPhase fails the first transfer once, which
    // produces this retry message.
    QTest::newRow("t1 transfer retried") << "t1" << "retrying the transfer once" << SIGTERM << 0 << "success";
    QTest::newRow("t1 applying") << "t1" << "Waiting for DFU device to disappear" << SIGHUP << 0 << "success";
    QTest::newRow("t1 coming back") << "t1" << "DFU device disappeared after" << SIGINT << 0 << "success";
    // A bar's camera half before its install: nothing is lost, the update ends at once.
    QTest::newRow("t3 camera upload") << "t3" << "PHASE 3: TRANSFER FIRMWARE" << SIGINT << 128 + SIGINT << "stopped";
    QTest::newRow("t3 entering DFU") << "t3" << "DFU command sent successfully" << SIGTERM << 0 << "success";
    QTest::newRow("t3 coming back") << "t3" << "DFU device disappeared after" << SIGINT << 0 << "success";
}

// Plugs the bar and starts the update. It waits for the marker, sends the signal and then checks
// the exit code, the history entry and the device's final state.
void TestBarUpdateCli::stopInEachPhase()
{
    QFETCH(QString, bar);
    QFETCH(QString, marker);
    QFETCH(int, signalNumber);
    QFETCH(int, code);
    QFETCH(QString, result);
    QString audioId;
    QString file;
    QStringList target;
    if (bar == "t1") {
        // 1.6.4 offered 1.6.5. Entering and applying DFU each take 40000 emulator ms, which leaves
        // time to signal between phases.
        QJsonObject t = t1("1.6.4", 40000, 40000);
        t.insert("update_version", "1.6.5");
        QVERIFY(emu->plug(t));
        QVERIFY(emu->fault("t1", "dfu_transfer_error", {{"at", 1000}, {"count", 1}}));
        audioId = "t1";
        file = bundle("1.6.5");
        target = {"--device-type", "audio"};
    } else {
        plugT3();
        // Only the stopped row holds the camera's writes after 10 reports. This keeps the camera
        // upload running long enough for the signal to land in phase 3.
        if (result == "stopped")
            QVERIFY(emu->fault("t3cam", "hold_writes", {{"after_reports", 10}}));
        audioId = "t3audio";
        file = bundle("1.9.5", true);
        target = {"--device-type", "bar"};
    }
    Zvx z;
    QVERIFY(start(z, QStringList{"--update-firmware", file} + target));
    QVERIFY2(z.waitText(marker), qPrintable(z.out + z.err));
    z.signal(signalNumber);
    const int exit = z.finish();
    QVERIFY2(exit == code, qPrintable(QString::number(exit) + "\n" + z.out + "\n" + z.err));
    const QJsonObject h = lastHistory();
    QCOMPARE(h.value("result").toString(), result);
    // A stop during the camera upload must happen before the audio half gets any DFU command.
    if (result == "stopped") {
        QCOMPARE(dfuRequests(audioId), 0);
        return;
    }
    // Every other row must say exactly once that it cannot be stopped. It must still finish:
    // firmware and history reach the target version, and the bootloader device, named audioId plus
    // "-dfu", is gone.
    QVERIFY2(z.err.contains("cannot be stopped now"), qPrintable(z.err));
    QCOMPARE(z.err.count("cannot be stopped now"), 1);
    const QString version = bar == "t1" ? "1.6.5" : "1.9.5";
    QCOMPARE(emu->state(audioId).value("fw_version").toString(), version);
    QCOMPARE(h.value("to").toString(), version);
    QVERIFY(!h.value("from").toString().isEmpty());
    QVERIFY(!emu->request({{"op", "state"}, {"id", audioId + "-dfu"}}).value("attached").toBool());
}

// Forced out while the bar enters its bootloader: recorded as stranded, warned about at the next
// start, listed as a bootloader, and recovered by its id.
void TestBarUpdateCli::strandedBarIsListedAndRecovered()
{
    // Entering the bootloader takes 100000 emulator ms, which is 5 s, so every signal arrives
    // while the bar is in transition.
    QJsonObject t = t1("1.6.4", 100000, 1500); // 5 s into its bootloader
    t.insert("update_version", "1.6.5");
    QVERIFY(emu->plug(t));
    const QString file = bundle("1.6.5");
    Zvx z;
    QVERIFY(start(z, {"--update-firmware", file, "--device-type", "audio"}));
    QVERIFY2(z.waitText("DFU command sent successfully"), qPrintable(z.out + z.err));
    // Three different signals, each sent once the previous one has been taken.
    z.signal(SIGINT);
    QVERIFY2(z.waitText("cannot be stopped now"), qPrintable(z.out + z.err));
    z.signal(SIGTERM);
    // SIGHUP is sent only after this wait succeeds, so the three signals are taken one by one
    // rather than together.
    QTRY_VERIFY_WITH_TIMEOUT(signalsTaken(z.p.processId()), 20000);
    z.signal(SIGHUP);
    // The third signal forces the exit while the bar is left in its bootloader. zvx exits with 128
    // + SIGHUP = 129 and prints the recovery command with the bundle's absolute path.
    QCOMPARE(z.finish(), 128 + SIGHUP);
    QVERIFY2(z.err.contains("Recover it with: zvx --update-firmware \"" + QFileInfo(file).absoluteFilePath()
                            + "\" --device-id "),
             qPrintable(z.err));
    QCOMPARE(lastHistory().value("result").toString(), QStringLiteral("stranded"));
    // The bar stays attached as t1-dfu; this waits up to 30 s for the emulator to show it.
    QTRY_VERIFY_WITH_TIMEOUT(emu->request({{"op", "state"}, {"id", "t1-dfu"}}).value("attached").toBool(), 30000);

    QString out, err;
    // The plain list shows the bootloader by serial, and stderr carries the warning about the
    // earlier stranded update.
    QCOMPARE(run({"--list-devices"}, &out, &err), 0);
    QVERIFY2(out.contains("Type:        bootloader") && out.contains("Serial:      ST1C0007"), qPrintable(out));
    QVERIFY2(err.contains("left the bar in its DFU bootloader"), qPrintable(err));
    QCOMPARE(run({"--list-devices", "--json"}, &out), 0);
    // The recovery id is taken from the JSON list entry whose state is bootloader and whose serial
    // is ST1C0007.
    QString id;
    for (const QJsonValue &v : QJsonDocument::fromJson(out.toUtf8()).array())
        if (v.toObject().value("state").toString() == "bootloader" && v.toObject().value("serial").toString() == "ST1C0007")
            id = v.toObject().value("id").toString();
    QVERIFY2(!id.isEmpty(), qPrintable(out));
    // The untargeted form never picks a bootloader.
    QCOMPARE(run({"--update-firmware", file, "--device-type", "audio"}, nullptr, &err), 1);

    // Targeting that id finishes the update to 1.6.5 and records success. Afterwards no listing
    // mentions a bootloader.
    QCOMPARE(run({"--update-firmware", file, "--device-id", id}, &out, &err), 0);
    QVERIFY2(out.contains("Firmware:    1.6.5"), qPrintable(out + err));
    QCOMPARE(emu->state("t1").value("fw_version").toString(), QStringLiteral("1.6.5"));
    QCOMPARE(lastHistory().value("result").toString(), QStringLiteral("success"));
    QCOMPARE(run({"--list-devices"}, &out, &err), 0);
    QVERIFY2(!out.contains("bootloader") && !err.contains("bootloader"), qPrintable(out + err));
}

// The device always runs 1.9.2. Bundles at 1.8.5 (older) and 1.9.2 (same) are refused without a
// flag and accepted with the matching override.
void TestBarUpdateCli::versionRule_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("flag");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::newRow("older refused") << QByteArray("1.8.5") << QString() << 1
                                   << "Firmware downgrade is not supported. The device is running firmware 1.9.2, which "
                                      "cannot be downgraded to 1.8.5. Please select firmware version 1.9.0 or later. "
                                      "Pass --allow-older";
    QTest::newRow("same refused") << QByteArray("1.9.2") << QString() << 1
                                  << "Firmware 1.9.2 is already installed on the device. Pass --allow-reinstall";
    QTest::newRow("older allowed") << QByteArray("1.8.5") << "--allow-older" << 0 << "(was 1.9.2)";
    QTest::newRow("same allowed") << QByteArray("1.9.2") << "--allow-reinstall" << 0 << "(was 1.9.2)";
}

// A refusal must send no DFU command; an accepted update sends exactly one.
void TestBarUpdateCli::versionRule()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, flag);
    QFETCH(int, code);
    QFETCH(QString, said);
    QJsonObject t = t1("1.9.2", 1000, 1500);
    t.insert("update_version", QString::fromLatin1(version));
    QVERIFY(emu->plug(t));
    QStringList args{"--update-firmware", bundle(version), "--device-type", "audio"};
    if (!flag.isEmpty())
        args << flag;
    QString out, err;
    QCOMPARE(run(args, &out, &err), code);
    QVERIFY2((out + err).contains(said), qPrintable(out + err));
    QCOMPARE(dfuRequests("t1"), code == 0 ? 1 : 0);
    if (code == 0)
        return;
    // A script tells a refusal from a failed transfer by its code.
    QCOMPARE(run(args << "--json", &out, &err), 1);
    const QJsonObject last = QJsonDocument::fromJson(out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(last.value("code").toString(), QString("refused"));
    QCOMPARE(dfuRequests("t1"), 0);
}

// The program reading the update's output goes away after its first line (a script stopped,
// a dropped session, | head): the update still runs to its end and brings the bar back.
void TestBarUpdateCli::readerGoneMidUpdate()
{
    // Entering takes 3000 emulator ms and applying 1500, which is short enough for a full update
    // under finish's default wait.
    QJsonObject t = t1("1.6.4", 3000, 1500);
    t.insert("update_version", "1.6.5");
    QVERIFY(emu->plug(t));
    const QStringList args{bin + "zvx", "--vbus", emu->socketPath(), "--update-firmware", bundle("1.6.5"),
                           "--device-type", "audio", "--json"};
    // Each argument is wrapped in single quotes so that temporary paths reach bash as single
    // words.
    QStringList quoted;
    for (const QString &a : args)
        quoted << "'" + a + "'";
    Zvx z;
    z.p.setProcessEnvironment(env());
    // The exit status is zvx's own, not that of head.
    z.p.start("bash", {"-c", quoted.join(' ') + " | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"});
    QVERIFY(z.p.waitForStarted(30000));
    const int exit = z.finish();
    QVERIFY2(exit == 0, qPrintable(QString::number(exit) + "\n" + z.err));
    QCOMPARE(emu->state("t1").value("fw_version").toString(), QString("1.6.5"));
    QCOMPARE(lastHistory().value("result").toString(), QString("success"));
}

// A FIFO would block its reader for good; a folder is no firmware either; a bundle that
// expands far past its size is refused while it streams, and leaves nothing behind.
void TestBarUpdateCli::notAFirmwareFile()
{
    // The bar is plugged only so the test can prove that no rejected file ever reaches it.
    QVERIFY(emu->plug(t1("1.6.4", 1000, 1500)));
    const QString fifo = dir->filePath("t1.pfa");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString bomb = dir->filePath("bomb.pfa");
    // The filler is 80 << 20 = 83886080 bytes of expanded content, gzipped. The bundle itself is
    // then checked to be under 8 MiB.
    QVERIFY(BundleBuilder::standard({{"bar.img", QByteArray(4000, 'a')}}, "IMAGE=bar.img\nFW_VERSION=1.6.5\n")
                .bigFile("filler.img", qint64(80) << 20)
                .gzip()
                .write(bomb));
    QVERIFY(QFileInfo(bomb).size() < (qint64(8) << 20)); // it is small: the expansion is the threat
    // Each path pairs with the message it must produce: the FIFO, the config folder and the
    // expanding bundle.
    const QList<QPair<QString, QString>> cases{{fifo, "is not a regular file"},
                                               {dir->filePath("config"), "is not a regular file"},
                                               {bomb, "Invalid PFA file (contents larger than"}};
    for (const auto &[path, said] : cases) {
        QString out, err;
        QCOMPARE(run({"--update-firmware", path, "--device-type", "audio"}, &out, &err), 1);
        QVERIFY2((out + err).contains(said), qPrintable(path + "\n" + out + err));
    }
    QCOMPARE(dfuRequests("t1"), 0);
    // The streaming refusal must leave the TMPDIR given to zvx completely empty.
    QCOMPARE(QDir(dir->filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// A bundle's camera image is a bar's camera half: a K4 takes none of it.
void TestBarUpdateCli::barBundleRefusedByACamera()
{
    // A standalone camera with serial LK4A0012 and its own update offer. The bar bundle with
    // camera images must be refused before model detection, with no bytes received and no update
    // counted.
    QJsonObject cam = cameraDevice("cam1", "4068", "LK4A0012", "2", "usb2-port2", "usb1-port2");
    cam.insert("product", "Zorvi Lumo K4 Camera");
    cam.insert("firmware", QJsonObject{{"version", "1.1.4"}, {"update_version", "1.2.0"}});
    QVERIFY(emu->plug(cam));
    QString out, err;
    QCOMPARE(run({"--update-firmware", bundle("1.9.5", true), "--device-type", "camera"}, &out, &err), 1);
    QVERIFY2(err.contains("is not for a standalone camera; use the camera's .bin firmware file"), qPrintable(out + err));
    QVERIFY2(!out.contains("Detected model"), qPrintable(out));
    const QJsonObject update = emu->state("cam1").value("fw_update").toObject();
    QCOMPARE(update.value("received").toInt(), 0);
    QCOMPARE(update.value("updates").toInt(), 0);
}

// sudo zvx beside a user's run: whoever holds the bar's lock, a second updater is refused.
void TestBarUpdateCli::secondUpdaterIsRefused()
{
    QJsonObject t = t1("1.6.4", 1000, 1500);
    t.insert("update_version", "1.6.5");
    QVERIFY(emu->plug(t));
    // This test process takes the bar's lock by serial with a 0 timeout. The refusal from zvx must
    // name this process's pid.
    zmd::DeviceLock held;
    QCOMPARE(held.acquire("ST1C0007", 0), zmd::DeviceLock::Result::Acquired);
    QString out, err;
    QCOMPARE(run({"--update-firmware", bundle("1.6.5"), "--device-type", "audio"}, &out, &err), 1);
    QVERIFY2(err.contains("is busy: another firmware update (process " + QString::number(QCoreApplication::applicationPid())),
             qPrintable(out + err));
    QCOMPARE(dfuRequests("t1"), 0);
    // Waiting for the device (--wait), the command still stops at Ctrl-C, and says so as JSON.
    Zvx z;
    // With --wait 600 zvx waits for the device. After its JSON start event, SIGINT must end it
    // with 130, and the last event's code must be "interrupted".
    QVERIFY(start(z, {"--update-firmware", bundle("1.6.5"), "--device-type", "audio", "--wait", "600", "--json"}));
    QVERIFY2(z.waitText("\"step\":\"start\""), qPrintable(z.out + z.err));
    z.signal(SIGINT);
    QCOMPARE(z.finish(60000), 128 + SIGINT);
    const QJsonObject last = QJsonDocument::fromJson(z.out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(last.value("code").toString(), QString("interrupted"));
    QCOMPARE(dfuRequests("t1"), 0);
    // Once the lock is released, the same command succeeds, so the earlier refusals came from the
    // lock alone.
    held.release();
    QCOMPARE(run({"--update-firmware", bundle("1.6.5"), "--device-type", "audio"}, &out, &err), 0);
}

// A video bar takes a bundle only: anything else is refused before a byte is sent, as a refusal.
void TestBarUpdateCli::barRefusesAnImageAlone()
{
    // A 4096-byte .bin file is offered to the whole bar. The final JSON event must carry the .pfa
    // error and code "refused", and the audio half must get no DFU command.
    plugT3();
    const QString image = dir->filePath("t3cam.bin");
    QFile f(image);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'c'));
    f.close();
    QString out, err;
    QCOMPARE(run({"--json", "--update-firmware", image, "--device-type", "bar"}, &out, &err), 1);
    const QJsonObject last = QJsonDocument::fromJson(out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(last.value("error").toString(), QString("Bar firmware updates require .pfa files"));
    QCOMPARE(last.value("code").toString(), QString("refused"));
    QCOMPARE(dfuRequests("t3audio"), 0);
}

// A bar's camera then audio: one percent that never goes back and ends at 100 with the result.
void TestBarUpdateCli::percentOnlyGoesUp()
{
    // Collects the percent of every progress event. A missing percent reads as -1, which the
    // first-value check would catch only if it came first.
    plugT3();
    QString out, err;
    QCOMPARE(run({"--json", "--update-firmware", bundle("1.9.5", true), "--device-type", "bar"}, &out, &err), 0);
    QList<int> percents;
    QString lastEvent;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        lastEvent = o.value("event").toString();
        if (lastEvent == "progress")
            percents << o.value("percent").toInt(-1);
    }
    QCOMPARE(lastEvent, QStringLiteral("done"));
    // Both halves' versions, in the result and in the history.
    const QJsonObject done = QJsonDocument::fromJson(out.split('\n', Qt::SkipEmptyParts).last().toUtf8()).object();
    QCOMPARE(done.value("to").toString(), QStringLiteral("1.9.5"));
    QCOMPARE(done.value("camera_from").toString(), QStringLiteral("1.4.0"));
    QCOMPARE(done.value("camera_to").toString(), QStringLiteral("1.5.0"));
    const QJsonObject h = lastHistory();
    QCOMPARE(h.value("from").toString(), QStringLiteral("1.9.2"));
    QCOMPARE(h.value("camera_from").toString(), QStringLiteral("1.4.0"));
    QCOMPARE(h.value("camera_to").toString(), QStringLiteral("1.5.0"));
    // More than three progress values, non-decreasing, ending at 100, with 100 reached only once.
    QVERIFY(percents.size() > 3);
    QVERIFY2(std::is_sorted(percents.cbegin(), percents.cend()), qPrintable(out));
    QCOMPARE(percents.last(), 100);
    QCOMPARE(percents.count(100), 1);
    QVERIFY(percents.first() >= 0);
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestBarUpdateCli)
#include "test_bar_update_cli.moc"

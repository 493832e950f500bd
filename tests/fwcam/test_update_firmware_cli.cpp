// `zvx --update-firmware` end to end against the emulator: the plain lines and exit codes,
// the JSON events, the history entry, the warning after an interrupted update, and signals
// during an update.

#include "support/emulator.h"
#include "support/signalstaken.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>

// Each slot runs the built zvx binary as a child process against a fresh emulator. init sets up
// temporary home, config, runtime and state directories and plugs one camera, and cleanup removes
// both.
class TestUpdateFirmwareCli : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void cameraUpdateFromBin();
    void jsonEvents_data();
    void jsonEvents();
    void missingFileIsAJsonError();
    void interruptedUpdateIsReported();
    void signalsDuringUpdate_data();
    void signalsDuringUpdate();
    void recoveryCameraNamedById();

private:
    // code stays -1 when the process did not start or did not exit normally.
    struct Run {
        int code = -1;
        QString out;
        QString err;
    };
    QProcessEnvironment env() const;
    Run zvx(const QStringList &args, int timeoutMs = 60000);
    Run waitFor(QProcess &p, int timeoutMs = 60000);
    // A camera update of a 200 KiB image, left running.
    bool startCameraUpdate(QProcess &p);
    QJsonObject camera(int installMs) const;
    QString writeImage(int size);
    QJsonArray history() const;

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<QTemporaryDir> dir;
    QString bin;
};

void TestUpdateFirmwareCli::init()
{
    // ZVX_BINARY_DIR must be set by the test environment; each test fails at init when bin/zvx is
    // absent there.
    bin = qEnvironmentVariable("ZVX_BINARY_DIR") + "/bin/";
    QVERIFY(QFileInfo::exists(bin + "zvx"));
    dir = std::make_unique<QTemporaryDir>();
    // env() points HOME and the XDG directories here, so config and history files stay inside the
    // temporary directory and are removed with it.
    for (const char *sub : {"home", "config", "runtime", "state"})
        QVERIFY(QDir(dir->path()).mkpath(sub));
    // The XDG base directory spec requires the runtime directory to be owned by the user with 0700
    // access.
    QFile::setPermissions(dir->filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    QVERIFY(emu->plug(camera(2000)));
}

QJsonObject TestUpdateFirmwareCli::camera(int installMs) const
{
    // The installed version, 1.1.4, is what history entries record as "from", and update_version,
    // 1.2.0, is expected as "to" after a successful update.
    QJsonObject cam = cameraDevice("cam1", "4068", "LK4A0012", "2", "usb2-port2", "usb1-port2");
    cam.insert("product", "Zorvi Lumo K4 Camera");
    cam.insert("firmware", QJsonObject{{"version", "1.1.4"}, {"update_version", "1.2.0"}});
    cam.insert("install_ms", installMs);
    cam.insert("restart_ms", 10000);
    return cam;
}

void TestUpdateFirmwareCli::cleanup()
{
    // The emulator is stopped before the temporary directory is removed.
    emu.reset();
    dir.reset();
}

QProcessEnvironment TestUpdateFirmwareCli::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Debug output is silenced, so stdout and stderr carry only the text the tests match.
    e.insert("QT_LOGGING_RULES", "*.debug=false");
    e.insert("HOME", dir->filePath("home"));
    e.insert("XDG_CONFIG_HOME", dir->filePath("config"));
    e.insert("XDG_RUNTIME_DIR", dir->filePath("runtime"));
    e.insert("XDG_STATE_HOME", dir->filePath("state"));
    // An inherited ZVX_VBUS is dropped, leaving the --vbus argument as the only bus setting
    // passed.
    e.remove("ZVX_VBUS");
    return e;
}

TestUpdateFirmwareCli::Run TestUpdateFirmwareCli::zvx(const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(bin + "zvx", QStringList{"--vbus", emu->socketPath()} + args);
    // A default Run with code -1 is returned when zvx does not start within 5 s.
    if (!p.waitForStarted(5000))
        return {};
    return waitFor(p, timeoutMs);
}

bool TestUpdateFirmwareCli::startCameraUpdate(QProcess &p)
{
    p.setProcessEnvironment(env());
    p.start(bin + "zvx", {"--vbus", emu->socketPath(), "--update-firmware", writeImage(200 * 1024), "--device-type",
                          "camera"});
    // This returns once the process has started; the caller waits for it, signals it or kills it.
    return p.waitForStarted(5000);
}

TestUpdateFirmwareCli::Run TestUpdateFirmwareCli::waitFor(QProcess &p, int timeoutMs)
{
    Run r;
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeoutMs)
        QTest::qWait(50); // the emulator's control socket keeps being served meanwhile
    // A process still running at the timeout is killed and reaped, so its exit status is a crash
    // and the code is -1.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    // The signal rows expect 128 + signal number, so zvx must exit normally with that code itself;
    // death by the signal would give -1.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString TestUpdateFirmwareCli::writeImage(int size)
{
    // Every call overwrites the same k4.bin with new random bytes of the given size.
    const QString path = dir->filePath("k4.bin");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    f.write(data);
    return path;
}

// A missing file gives an empty array, and so does content that is not a JSON array.
QJsonArray TestUpdateFirmwareCli::history() const
{
    QFile f(dir->filePath("state/zvx/history.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

void TestUpdateFirmwareCli::cameraUpdateFromBin()
{
    // zvx writes to a pipe here, not a terminal.
    const QString image = writeImage(64 * 1024);
    const Run r = zvx({"--update-firmware", image, "--device-type", "camera"});
    QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
    // A pipe gets plain lines: the header, the updater's log lines, the result.
    for (const QString &line : {QStringLiteral("=== Starting Firmware Update ==="), QStringLiteral("  Device:      Lumo K4"),
                                QStringLiteral("  Firmware:    ") + image, QStringLiteral("INFO: PHASE 3: TRANSFER FIRMWARE"),
                                QStringLiteral("=== Camera Firmware Update Complete ==="),
                                QStringLiteral("Firmware:    1.2.0 (was 1.1.4)")})
        QVERIFY2(r.out.contains(line), qPrintable(line + "\n---\n" + r.out));
    // No carriage returns means no in-place progress rewrites on a pipe.
    QVERIFY(!r.out.contains('\r'));

    // One update writes exactly one entry, carrying the serial and both versions from camera().
    const QJsonArray h = history();
    QCOMPARE(h.size(), 1);
    const QJsonObject e = h.at(0).toObject();
    QCOMPARE(e.value("result").toString(), QStringLiteral("success"));
    QCOMPARE(e.value("serial").toString(), QStringLiteral("LK4A0012"));
    QCOMPARE(e.value("from").toString(), QStringLiteral("1.1.4"));
    QCOMPARE(e.value("to").toString(), QStringLiteral("1.2.0"));
    QVERIFY(!e.value("start").toString().isEmpty() && !e.value("end").toString().isEmpty());

    // A separate run must see the emulator report the new version.
    const Run list = zvx({"--list-devices"});
    QCOMPARE(list.code, 0);
    QVERIFY2((list.out + list.err).contains("Firmware:    1.2.0"), qPrintable(list.out + list.err));
}

void TestUpdateFirmwareCli::recoveryCameraNamedById()
{
    // A K4 left in recovery: HID only, its fallback version; it comes back as a K4 once written.
    QVERIFY(emu->unplug("cam1"));
    // It reports no serial in recovery: it is followed by its place.
    QJsonObject rec = cameraDevice("rec1", "4069", "LK4R0007", "3", "usb2-port3", "usb1-port3");
    // The fallback version is what the updater records as the starting version while in recovery.
    rec.insert("firmware", QJsonObject{{"version", "1.1.4"}, {"fallback", "0.0.1-boot"}, {"update_version", "1.2.0"}});
    rec.insert("install_ms", 1000);
    rec.insert("restart_ms", 2000);
    QVERIFY(emu->plug(rec));
    // 49157 bytes = 96 × 510 + 197, so the last report is only partly filled.
    const QString image = writeImage(48 * 1024 + 5);

    // The device id is taken from the JSON listing by its "recovery" state, for use with
    // --device-id.
    const Run list = zvx({"--list-devices", "--json"});
    QCOMPARE(list.code, 0);
    QString id;
    for (const QJsonValue &v : QJsonDocument::fromJson(list.out.toUtf8()).array())
        if (v.toObject().value("state").toString() == QLatin1String("recovery"))
            id = v.toObject().value("id").toString();
    QVERIFY2(!id.isEmpty(), qPrintable(list.out + list.err));

    // Picked by type it is not: a camera in recovery is only updated when named.
    const Run typed = zvx({"--update-firmware", image, "--device-type", "camera"});
    QVERIFY2(typed.code != 0, qPrintable(typed.out + typed.err));
    // expected stays 0, so no transfer was started on the recovery device.
    QCOMPARE(emu->state("rec1").value("fw_update").toObject().value("expected").toInteger(), qint64(0));

    const Run named = zvx({"--update-firmware", image, "--device-id", id}, 120000);
    QVERIFY2(named.code == 0, qPrintable(named.out + named.err));
    const QJsonObject fw = emu->state("rec1").value("fw_update").toObject();
    QCOMPARE(fw.value("updates").toInt(), 1);
    // received counts image bytes only, not the zero padding of the last report.
    QCOMPARE(fw.value("received").toInteger(), qint64(48 * 1024 + 5));
    QVERIFY2(named.out.contains("=== Camera Firmware Update Complete ==="), qPrintable(named.out));
    QVERIFY2(named.out.contains("Firmware:    1.2.0"), qPrintable(named.out + named.err));
    const QJsonObject e = history().last().toObject();
    QCOMPARE(e.value("result").toString(), QStringLiteral("success"));
    QCOMPARE(e.value("id").toString(), id);
    // "from" is the fallback version, not the version field.
    QCOMPARE(e.value("from").toString(), QStringLiteral("0.0.1-boot"));
    QCOMPARE(e.value("to").toString(), QStringLiteral("1.2.0"));
}

// fault names an emulator fault injected before the run; an empty value injects none.
void TestUpdateFirmwareCli::jsonEvents_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("last");
    QTest::newRow("success") << QString() << 0 << "done";
    QTest::newRow("checksum rejected") << "corrupt_crc" << 1 << "error";
}

void TestUpdateFirmwareCli::jsonEvents()
{
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(QString, last);
    // The fault is set on the camera before zvx starts.
    if (!fault.isEmpty())
        QVERIFY(emu->fault("cam1", fault));
    const Run r = zvx({"--json", "--update-firmware", writeImage(40 * 1024), "--device-type", "camera"});
    QCOMPARE(r.code, code);
    QSet<QString> kinds;
    QJsonObject final;
    int percentBefore = -1;
    // In --json mode every stdout line must be one JSON object whose event is one of the five
    // kinds.
    for (const QString &line : r.out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError pe;
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8(), &pe).object();
        QVERIFY2(pe.error == QJsonParseError::NoError, qPrintable(line));
        const QString event = o.value("event").toString();
        QVERIFY2(QStringList({"phase", "progress", "log", "done", "error"}).contains(event), qPrintable(line));
        // 100 is the end: nothing but the result follows it (no reboot wait shown at 100 %).
        QVERIFY2(percentBefore < 100 || event == "done", qPrintable(line));
        kinds << event;
        if (event == "progress") {
            const int p = o.value("percent").toInt(-1);
            QVERIFY(p >= 0 && p <= 100);
            // One overall percent: never backwards.
            QVERIFY2(p > percentBefore, qPrintable(line));
            percentBefore = p;
        }
        // The last object parsed is taken as the final event.
        final = o;
    }
    QCOMPARE(final.value("event").toString(), last);
    QVERIFY(kinds.contains("phase") && kinds.contains("log") && kinds.contains("progress"));
    if (code == 0) {
        QCOMPARE(final.value("to").toString(), QStringLiteral("1.2.0"));
        QCOMPARE(final.value("from").toString(), QStringLiteral("1.1.4"));
    } else {
        QCOMPARE(final.value("error").toString(), QStringLiteral("Firmware transfer failed"));
        // A failed transfer still leaves one history entry, marked failed.
        QCOMPARE(history().at(0).toObject().value("result").toString(), QStringLiteral("failed"));
    }
    // Progress reaches 100 in exactly the successful row.
    QCOMPARE(percentBefore == 100, code == 0);
}

void TestUpdateFirmwareCli::missingFileIsAJsonError()
{
    // The path is never written, so the file is missing.
    const Run r = zvx({"--json", "--update-firmware", dir->filePath("nope.bin"), "--device-type", "camera"});
    QCOMPARE(r.code, 1);
    // Before an update starts, an error is the headless commands' one JSON error object.
    const QJsonObject o = QJsonDocument::fromJson(r.out.trimmed().toUtf8()).object();
    QVERIFY2(o.value("error").toString().startsWith("Firmware file not found:"), qPrintable(r.out));
    // No entry is written, because the update never began.
    QVERIFY(history().isEmpty());
}

void TestUpdateFirmwareCli::interruptedUpdateIsReported()
{
    // The camera stops taking the image mid-upload; the program dies there.
    QVERIFY(emu->fault("cam1", "hold_writes", {{"after_reports", 30}}));
    // hold_writes stops the camera taking data after 30 reports, so the upload stays in progress.
    QProcess p;
    QVERIFY(startCameraUpdate(p));
    // The wait lasts until the camera has received bytes, so the kill lands mid-upload.
    QTRY_VERIFY_WITH_TIMEOUT(emu->state("cam1").value("fw_update").toObject().value("received").toInt() > 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 1, 20000);
    ::kill(pid_t(p.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the process leaves its entry as "running".
    QVERIFY(p.waitForFinished(20000));
    // Killed this way, zvx can never finish its own entry.
    QCOMPARE(history().at(0).toObject().value("result").toString(), QStringLiteral("running"));
    // A replug brings the stalled endpoint back.
    QVERIFY(emu->unplug("cam1"));
    QVERIFY(emu->plugBack("cam1"));

    // This run finds the running entry of the dead process and marks it interrupted.
    const Run list = zvx({"--list-devices"});
    QCOMPARE(list.code, 0);
    const QString all = list.out + list.err;
    QVERIFY2(all.contains("Warning: the firmware update of Lumo K4 (serial LK4A0012"), qPrintable(all));
    QVERIFY2(all.contains("was interrupted"), qPrintable(all));
    QVERIFY2(all.contains("To recover: power-cycle the device, then run zvx --update-firmware"), qPrintable(all));
    // The listing shows both a warning paragraph with recovery advice and a per-device warning
    // line.
    QVERIFY2(all.contains("Warning:     firmware update interrupted"), qPrintable(all));
    QCOMPARE(history().at(0).toObject().value("result").toString(), QStringLiteral("interrupted"));

    // A successful update of the same camera settles it.
    const Run again = zvx({"--update-firmware", writeImage(20 * 1024), "--device-type", "camera"});
    // A later success for the same serial settles the interrupted entry, so the next listing no
    // longer mentions it.
    QVERIFY2(again.code == 0, qPrintable(again.out + again.err));
    const Run after = zvx({"--list-devices"});
    QVERIFY(!(after.out + after.err).contains("interrupted"));
}

void TestUpdateFirmwareCli::signalsDuringUpdate_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("duringInstall");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("result"); // of the history entry
    QTest::addColumn<QString>("said");   // on stderr
    // Mid-upload nothing is lost by stopping: the update ends cleanly.
    QTest::newRow("SIGINT during the upload") << SIGINT << 1 << false << 128 + SIGINT << "stopped"
                                              << "Firmware update stopped (SIGINT)";
    // The stopped rows expect 128 + the signal number as the exit code.
    QTest::newRow("SIGTERM during the upload") << SIGTERM << 1 << false << 128 + SIGTERM << "stopped"
                                               << "Firmware update stopped (SIGTERM)";
    // During the install it would leave the camera unusable: the update finishes.
    QTest::newRow("two signals during the install") << SIGTERM << 2 << true << 0 << "success"
                                                    << "the firmware update cannot be stopped now";
    // In both install rows, stderr must say "cannot be stopped now" exactly once, whether 2 or 3
    // signals arrive.
    QTest::newRow("third signal forces the quit") << SIGINT << 3 << true << 128 + SIGINT << "interrupted"
                                                  << "Warning: forced to quit during the firmware update";
}

void TestUpdateFirmwareCli::signalsDuringUpdate()
{
    QFETCH(int, signalNumber);
    QFETCH(int, count);
    QFETCH(bool, duringInstall);
    QFETCH(int, code);
    QFETCH(QString, result);
    QFETCH(QString, said);
    if (duringInstall) {
        // Ten progress steps of 0.4 s (time factor 0.05): room for the signals.
        QVERIFY(emu->unplug("cam1"));
        // The replugged camera takes 80 s to install, which at the emulator's time factor leaves
        // room for several signals.
        QVERIFY(emu->plug(camera(80000)));
    } else {
        // Holding writes after 30 reports keeps the camera in the receiving phase until the signal
        // arrives.
        QVERIFY(emu->fault("cam1", "hold_writes", {{"after_reports", 30}}));
    }
    QProcess p;
    QVERIFY(startCameraUpdate(p));
    const QString phase = duringInstall ? "installing" : "receiving";
    // The phase is read from the emulator's state, not from zvx output.
    QTRY_COMPARE_WITH_TIMEOUT(emu->state("cam1").value("fw_update").toObject().value("phase").toString(), phase, 20000);
    // The upload has begun, or the install has reported progress (so the program knows of it).
    const QString counter = duringInstall ? "progress" : "received";
    QTRY_VERIFY_WITH_TIMEOUT(emu->state("cam1").value("fw_update").toObject().value(counter).toInt(-1) > 0, 20000);
    // The history entry must exist before any signal, so its result can be checked afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 1, 20000);
    const qint64 pid = p.processId();
    for (int i = 0; i < count; ++i) {
        // Before each signal, waits for signalsTaken(pid) to hold, for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(signalsTaken(pid), 20000);
        ::kill(pid_t(pid), signalNumber);
    }
    const Run r = waitFor(p);
    // On a mismatch, the code and stderr are printed.
    QVERIFY2(r.code == code, qPrintable(QString::number(r.code) + "\n" + r.err));
    QVERIFY2(r.err.contains(said), qPrintable(r.err));
    QCOMPARE(r.err.count("cannot be stopped now"), duringInstall ? 1 : 0);
    QCOMPARE(history().at(0).toObject().value("result").toString(), result);
    if (result == QLatin1String("success")) {
        QCOMPARE(emu->state("cam1").value("fw_update").toObject().value("updates").toInt(), 1);
        return;
    }
    if (result == QLatin1String("stopped")) {
        // The camera took no install, and a stopped update leaves nothing to recover from.
        QCOMPARE(emu->state("cam1").value("fw_update").toObject().value("updates").toInt(), 0);
        // After a replug, the listing must show no interrupted warning.
        QVERIFY(emu->unplug("cam1"));
        QVERIFY(emu->plugBack("cam1"));
        const Run list = zvx({"--list-devices"});
        QCOMPARE(list.code, 0);
        QVERIFY2(!(list.out + list.err).contains("interrupted"), qPrintable(list.out + list.err));
    }
}

QTEST_GUILESS_MAIN(TestUpdateFirmwareCli)
#include "test_update_firmware_cli.moc"

// Every protocol against every fault the emulator injects at the phase where it hurts: the
// operation ends with an error inside its time limit, nothing is reported as success, no lock
// or firmware protection stays on, and the device works again once it is back. Each row prints
// one "MATRIX" line (protocol, fault, outcome, time) for the reliability notes.

#include "support/bundlebuilder.h"
#include "support/emulator.h"
#include "support/logcapture.h"

#include "devices/bar/bardevice.h"
#include "devices/camera/cameradevice.h"
#include "devices/devicecontroller_p.h"
#include "devices/camera/thumbnailreader.h"
#include "firmware/dfuutil.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/camerafencing.h"
#include "zorvimd/camerafirmwareupdater.h"
#include "zorvimd/devicecontroller.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

namespace {
// Protocols.
const QString kCommand = QStringLiteral("camera command");
const QString kBarGet = QStringLiteral("bar GET");
const QString kBarGetMulti = QStringLiteral("bar GET multi-packet");
const QString kBarSet = QStringLiteral("bar SET");
const QString kBarSetMulti = QStringLiteral("bar SET multi-packet");
const QString kCamFw = QStringLiteral("camera firmware");
const QString kBarDfu = QStringLiteral("bar DFU");
const QString kThumb = QStringLiteral("thumbnail download");
const QString kFence = QStringLiteral("fencing");

// Faults the test applies itself rather than arming them in the emulator.
const QString kBusLost = QStringLiteral("bus lost");
const QString kUnplugAtPhase = QStringLiteral("unplug at phase");

QString bigCert(char fill)
{
    QString s = QStringLiteral("-----BEGIN CERTIFICATE-----\n");
    while (s.size() < 1500)
        s += QString(63, QLatin1Char(fill)) + QLatin1Char('\n');
    return s + QStringLiteral("-----END CERTIFICATE-----\n");
}

QJsonObject sonra(const QString &model, const QString &id, const QString &pid, QJsonObject options = {})
{
    options.insert("model", model);
    options.insert("id", id);
    options.insert("vid", "3f5b");
    options.insert("pid", pid);
    options.insert("serial", "SB" + id.toUpper());
    options.insert("port_chain", "4");
    options.insert("controller", "pci-0000:00:14.0");
    options.insert("speed", 480);
    options.insert("boot_nack_ms", 0);
    // The bar is back from its bootloader at once: a return between two enumerations of the
    // device list must still count for the update session.
    options.insert("dfu_enter_ms", 0);
    options.insert("dfu_apply_ms", 0);
    return options;
}

// How one run of an operation ended.
struct Outcome {
    bool finished = false;
    bool ok = false;
    QString error;
    qint64 ms = -1;
    int lateSuccesses = 0; // success signals after the outcome was known
};
} // namespace

class TestFaultMatrix : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void matrix_data();
    void matrix();

private:
    bool startBus();
    QString plugFor(const QString &protocol);
    QString deviceOf(const QString &protocol) const;
    // Starts the operation; returns a check polled until the outcome is known.
    std::function<Outcome()> startOperation(const QString &protocol, const QString &id);
    // Whether the operation has reached the phase where "unplug at phase" and "bus lost" strike.
    bool inPhase(const QString &protocol, const QString &id) const;
    static int stallBefore(const QString &protocol);
    // What the failed operation must not have changed on the device.
    void checkNothingApplied(const QString &protocol, const QString &fault, const QString &emuId);
    QString waitForDevice(int timeoutMs);
    bool waitForSchema(const QString &id);
    QString writeFile(const QString &name, const QByteArray &data);

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
    std::unique_ptr<CameraFirmwareUpdater> updater;
    std::unique_ptr<QObject> context; // owns the connections of one operation
    QHash<QString, bool> locks;
    zmd::fw::UpgradeState lastState = zmd::fw::UpgradeState::None;
    QTemporaryDir dir;
};

void TestFaultMatrix::initTestCase()
{
    logcapture::install();
    QStandardPaths::setTestModeEnabled(true);
    qRegisterMetaType<CameraFirmwareUpdater::Phase>();
    zmd::fw::DfuUtil::setProgramOverride(qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-dfu-util"));
}

bool TestFaultMatrix::startBus()
{
    emu = std::make_unique<Emulator>();
    if (!emu->start())
        return false;
    zmd::fw::DfuUtil::setVirtualBus(emu->socketPath());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    connect(ctrl.get(), &DeviceController::deviceLockChanged, this,
            [this](const QString &id, bool locked) { locks[id] = locked; });
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
    return true;
}

void TestFaultMatrix::init()
{
    logcapture::clear();
    locks.clear();
    QDir(ThumbnailReader::cacheBase()).removeRecursively();
    QVERIFY(startBus());
}

void TestFaultMatrix::cleanup()
{
    if (QTest::currentTestFailed() && qEnvironmentVariableIsSet("ZVX_DUMP_LOG"))
        for (const QString &l : logcapture::captured())
            std::fprintf(stderr, "LOG: %s\n", qPrintable(l));
    context.reset();
    updater.reset();
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestFaultMatrix::writeFile(const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return {};
    return path;
}

QString TestFaultMatrix::deviceOf(const QString &protocol) const
{
    if (protocol == kCommand || protocol == kCamFw)
        return QStringLiteral("cam");
    if (protocol == kThumb || protocol == kFence)
        return QStringLiteral("k5");
    if (protocol == kBarGetMulti || protocol == kBarSetMulti)
        return QStringLiteral("t3");
    return QStringLiteral("t1");
}

QString TestFaultMatrix::waitForDevice(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const QStringList ids = ctrl->getDeviceIds();
        if (!ids.isEmpty() && !ctrl->getVolatileDetails(ids.first()).isEmpty())
            return ids.first();
        QTest::qWait(20);
    }
    return {};
}

bool TestFaultMatrix::waitForSchema(const QString &id)
{
    return QTest::qWaitFor([&] {
        LogicalDevice *ld = controllerImpl(*ctrl)->logicalDevice(id);
        auto *bar = ld ? qobject_cast<BarDevice *>(ld->primaryDevice()) : nullptr;
        return bar && bar->isSchemaDetected();
    }, 15000);
}

QString TestFaultMatrix::plugFor(const QString &protocol)
{
    const QString emuId = deviceOf(protocol);
    QJsonObject device;
    if (emuId == QLatin1String("cam")) {
        device = cameraDevice("cam", "4068", "LK4F0001", "2");
        device.insert("firmware", QJsonObject{{"version", "1.1.4"}, {"update_version", "1.2.0"}});
        device.insert("install_ms", 2000);
        device.insert("restart_ms", 3000);
    } else if (emuId == QLatin1String("k5")) {
        device = cameraDevice("k5", "407b", "LK5F0001", "2");
        device.insert("firmware", QJsonObject{{"version", "1.3.0"}});
        device.insert("settings", QJsonObject{{"presets", QJsonArray{QJsonObject{{"pan", 0}}}}});
    } else if (emuId == QLatin1String("t3")) {
        device = sonra("sonra-t3-audio", "t3", "4074",
                       {{"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert", bigCert('A')}}}}}});
    } else {
        device = sonra("sonra-t1", "t1", "4060",
                       {{"product", "Zorvi Sonra T1 Audio"}, {"fw_version", "1.6.4"}, {"update_version", "1.7.0"},
                        {"dfu_enter_ms", 1000}, {"dfu_apply_ms", 1000}});
    }
    if (!emu->plug(device))
        return {};
    const QString id = waitForDevice(10000);
    if (id.isEmpty())
        return {};
    // A bar detects its settings schema first: a fault armed before would hit the probes.
    if (emuId.startsWith('t') && !waitForSchema(id))
        return {};
    // The firmware version is read once the details are asked for: a fault armed before that
    // read has come back would strike the read (seen under load: a bar's SET then met a device
    // that had already been unplugged and plugged back, and succeeded).
    const bool versionRead = QTest::qWaitFor([&] {
        return !ctrl->getVolatileDetails(id).value("fw_info").toMap().value("fw_version").toString().isEmpty();
    }, 20000);
    return versionRead ? id : QString();
}

bool TestFaultMatrix::inPhase(const QString &protocol, const QString &id) const
{
    if (protocol == kCamFw) {
        CameraDevice *cam = ctrl->getCameraDevice(id);
        return cam && cam->isFwTransferRunning();
    }
    if (protocol == kBarDfu)
        return lastState == zmd::fw::UpgradeState::Uploading;
    return true; // the others are held by a stalled endpoint, see stallBefore()
}

// The writes let through before the endpoint stalls, so that an unplug or a lost bus strikes
// in the middle of the exchange; -1: the bar's DFU, whose bootloader stalls the download instead.
int TestFaultMatrix::stallBefore(const QString &protocol)
{
    if (protocol == kCamFw)
        return 60;
    if (protocol == kBarGetMulti || protocol == kBarSetMulti || protocol == kFence)
        return 1;
    if (protocol == kBarDfu)
        return -1;
    return 0;
}

std::function<Outcome()> TestFaultMatrix::startOperation(const QString &protocol, const QString &id)
{
    context = std::make_unique<QObject>();
    auto out = std::make_shared<Outcome>();
    auto removed = std::make_shared<bool>(false);
    QElapsedTimer *clock = new QElapsedTimer;
    clock->start();
    QObject *ctx = context.get();
    connect(ctx, &QObject::destroyed, [clock] { delete clock; });
    auto finish = [out, clock](bool ok, const QString &error) {
        if (out->finished) {
            out->lateSuccesses += ok ? 1 : 0;
            return;
        }
        out->finished = true;
        out->ok = ok;
        out->error = error;
        out->ms = clock->elapsed();
    };
    connect(ctrl.get(), &DeviceController::deviceRemoved, ctx, [removed](const QString &) { *removed = true; });
    DeviceController *c = ctrl.get();

    if (protocol == kCommand) {
        // A setter with a status acknowledgement, then a getter on the same worker: the
        // getter's answer closes the exchange.
        auto mirrorSet = std::make_shared<int>(INT_MIN);
        connect(c, &DeviceController::ePtzHMirroringChanged, ctx, [mirrorSet, out](const QString &, int v) {
            *mirrorSet = v;
            out->lateSuccesses += out->finished ? 1 : 0;
        });
        connect(c, &DeviceController::ePtzMirroringChanged, ctx, [finish, mirrorSet](const QString &, int code) {
            if (code == INT_MIN)
                finish(false, QStringLiteral("orientation unavailable (no answer)"));
            else if (*mirrorSet != 1)
                finish(false, QStringLiteral("mirroring refused, orientation reads %1").arg(code));
            else
                finish(code == 1, code == 1 ? QString() : QStringLiteral("orientation %1 after success").arg(code));
        });
        c->setEPtzHMirroring(id, 1);
        c->getEPtzMirroring(id);
    } else if (protocol == kBarGet || protocol == kBarGetMulti) {
        connect(c, &DeviceController::hidSettingsChanged, ctx, [finish](const QString &, const QJsonObject &doc) {
            finish(doc.contains("network"), doc.isEmpty() ? QStringLiteral("settings read failed (empty)") : QString());
        });
        c->getHidSettings(id);
    } else if (protocol == kBarSet || protocol == kBarSetMulti) {
        connect(c, &DeviceController::hidSettingsWriteFinished, ctx,
                [finish](const QString &, bool ok, const QString &error) { finish(ok, error); });
        QJsonObject network{{"hostname", "matrix-host"}};
        if (protocol == kBarSetMulti)
            network.insert("auth_root_cert", bigCert('B'));
        c->setHidSettings(id, {{"network", network}});
    } else if (protocol == kCamFw) {
        updater = std::make_unique<CameraFirmwareUpdater>(c);
        connect(updater.get(), &CameraFirmwareUpdater::updateComplete, ctx, [finish](int) { finish(true, {}); });
        connect(c, &DeviceController::errorStringChanged, ctx, [out](const QString &, const QString &e) {
            if (!e.isEmpty() && out->error.isEmpty())
                out->error = e; // the controller's text, more telling than the updater's
        });
        connect(updater.get(), &CameraFirmwareUpdater::updateFailed, ctx, [finish, out](const QString &e) {
            finish(false, out->error.isEmpty() ? e : out->error);
        });
        QByteArray image(64 * 1024 + 5, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 13 + 1);
        updater->startUpdate(writeFile("cam.bin", image), id);
    } else if (protocol == kBarDfu) {
        // The procedure says Done after its fixed wait; the session ends only when the bar is
        // back (or its reconnection watchdog fires): that end is the outcome.
        connect(c, &DeviceController::fwUpgradeStateChanged, this,
                [this](const QString &, zmd::fw::UpgradeState s) { lastState = s; });
        connect(c, &DeviceController::fwUpgradeCompleted, ctx, [finish](const QString &) { finish(true, {}); });
        connect(c, &DeviceController::errorStringChanged, ctx, [out](const QString &, const QString &e) {
            if (!e.isEmpty() && out->error.isEmpty())
                out->error = e;
        });
        connect(c, &DeviceController::fwUpgradeErrorOccured, ctx, [finish, out](const QString &) {
            finish(false, out->error.isEmpty() ? QStringLiteral("update error") : out->error);
        });
        const QString bundle = dir.filePath("t1.pfa");
        if (!BundleBuilder::standard({{"audio.img", QByteArray(5000, 'a')}}, "IMAGE=audio.img\n").write(bundle))
            return [] { return Outcome{true, false, QStringLiteral("cannot write the bundle"), 0, 0}; };
        c->startFwUpgrade(id, bundle);
        c->sendFwUpgrade(id);
    } else if (protocol == kThumb) {
        connect(c, &DeviceController::snapshotReady, ctx, [finish](const QString &, int) { finish(true, {}); });
        connect(c, &DeviceController::thumbnailDownloadFailed, ctx, [finish](const QString &, int, bool missing) {
            finish(false, missing ? QStringLiteral("snapshot missing") : QStringLiteral("download failed"));
        });
        c->presetDownload(id, 0);
    } else if (protocol == kFence) {
        CameraFencing *fence = c->getCameraFencing(id);
        if (!fence)
            return [] { return Outcome{true, false, QStringLiteral("no fencing"), 0, 0}; };
        connect(fence, &CameraFencing::communicationError, ctx, [finish](const QString &e) { finish(false, e); });
        fence->setEnabled(true);
        // No answer on success: the camera's own state says it.
        Emulator *e = emu.get();
        return [out, removed, finish, e, fence = QPointer<CameraFencing>(fence)]() {
            if (!out->finished && *removed)
                finish(false, QStringLiteral("device removed"));
            if (!out->finished && fence && !fence->isEnabled())
                finish(false, QStringLiteral("switched back off"));
            if (!out->finished && e->isRunning()) {
                const QJsonObject s = e->state("k5");
                if (s.value("fence_enabled").toBool() && s.value("vertex_count").toInt() == 4)
                    finish(true, {});
            }
            return *out;
        };
    }
    return [out, removed, finish]() {
        if (!out->finished && *removed)
            finish(false, QStringLiteral("device removed"));
        return *out;
    };
}

void TestFaultMatrix::checkNothingApplied(const QString &protocol, const QString &fault, const QString &emuId)
{
    // A lost answer or an unplug after the request leaves the device's state unknown: only
    // requests that never got through, and interrupted transfers, must have changed nothing.
    const bool blocked = fault == QLatin1String("nack") || fault == QLatin1String("hold_writes");
    if (!blocked && protocol != kCamFw && protocol != kThumb)
        return;
    const QJsonObject s = emu->state(emuId);
    if (protocol == kCommand)
        QCOMPARE(s.value("orientation").toInt(), 3);
    else if (protocol == kBarSet || protocol == kBarSetMulti) {
        const QJsonObject network = s.value("settings").toObject().value("network").toObject();
        QVERIFY(network.value("hostname").toString() != QLatin1String("matrix-host"));
    } else if (protocol == kCamFw)
        QCOMPARE(s.value("fw_update").toObject().value("updates").toInt(), 0);
    else if (protocol == kThumb)
        QVERIFY(!QFile::exists(ThumbnailReader::cacheBase() + "/LK5F0001/thumbpreset_0.jpg"));
}

void TestFaultMatrix::matrix_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<int>("limitMs"); // wall-clock, with the waits scaled by ZVX_TIME_FACTOR
    QTest::addColumn<QString>("recovery"); // clear: count 0; replug; reattach: the fault plugs it back

    // ZVX_MATRIX_PROTOCOL runs one protocol's rows, so that the test command can run the
    // protocols side by side in separate processes.
    const QString only = qEnvironmentVariable("ZVX_MATRIX_PROTOCOL");
    int rows = 0;
    const QJsonObject unplug{{"reports", 1}, {"reattach_ms", 2000}};
    auto row = [&only, &rows](const QString &p, const QString &f, const QJsonObject &o, int limit, const QString &r) {
        if (!only.isEmpty() && p != only)
            return;
        ++rows;
        QTest::newRow(qPrintable(p + ": " + f + (o.contains("tag") ? " " + o.value("tag").toString() : QString())))
            << p << f << o << limit << r;
    };
    // The limits follow the stated waits: a stalled write fails after 5 s (the HID write
    // time-out, not scaled); the bar's exchange gives up after 20 s, a SET packet after three
    // exchanges; the firmware watchdog fires after 60 s, the bar's reconnection watchdog after
    // 240 s (all scaled by ZVX_TIME_FACTOR).
    const int stalled = 35000; // up to six stalled writes and the retries between them

    // Camera command: a setter acknowledged by status, and a query.
    row(kCommand, "drop_ack", {{"count", 100}}, 8000, "clear");
    row(kCommand, "nack", {{"count", 100}, {"code", 2}}, 8000, "clear");
    row(kCommand, "hold_writes", {{"after_reports", 0}}, stalled, "replug");
    row(kCommand, "disconnect_after", unplug, 8000, "reattach");
    row(kCommand, kUnplugAtPhase, {}, stalled, "plug back");
    row(kCommand, kBusLost, {}, 8000, "none");

    // Bar settings: single frame (T1) and multi-packet (T3 with a certificate).
    for (const QString &p : {kBarGet, kBarGetMulti, kBarSet, kBarSetMulti}) {
        const bool multi = p == kBarGetMulti || p == kBarSetMulti;
        const bool get = p == kBarGet || p == kBarGetMulti;
        if (multi)
            row(p, "drop_ack", {{"count", 100000}}, 25000, "clear");
        row(p, "drop_reply", {{"count", 100000}}, 25000, "clear");
        row(p, "nack", {{"count", 100000}}, 25000, "clear");
        if (multi && get) {
            row(p, "corrupt_crc", {{"count", 100}, {"field", "crc"}}, 25000, "clear");
            row(p, "corrupt_crc", {{"count", 100}, {"field", "crc_set"}, {"tag", "(message CRC)"}}, 25000, "clear");
        }
        row(p, "hold_writes", {{"after_reports", multi ? 1 : 0}}, stalled, "replug");
        if (multi)
            row(p, "disconnect_after", {{"reports", 3}, {"reattach_ms", 2000}}, 25000, "reattach");
        row(p, kUnplugAtPhase, {}, stalled, "plug back");
        row(p, kBusLost, {}, 8000, "none");
    }

    // Camera firmware: start, upload, checksum, install.
    row(kCamFw, "nack", {{"count", 1}, {"code", 2}, {"tag", "(start)"}}, 20000, "clear");
    row(kCamFw, "drop_ack", {{"count", 100}, {"tag", "(start)"}}, 20000, "clear");
    row(kCamFw, "hold_writes", {{"after_reports", 60}, {"tag", "(upload)"}}, 20000, "replug");
    row(kCamFw, "disconnect_after", {{"reports", 60}, {"reattach_ms", 2000}, {"tag", "(upload)"}}, 20000, "reattach");
    row(kCamFw, kUnplugAtPhase, {{"tag", "(upload)"}}, 20000, "plug back");
    row(kCamFw, "corrupt_crc", {{"count", 1}, {"tag", "(confirm)"}}, 20000, "clear");
    row(kCamFw, "stall_progress", {{"at", 30}, {"repeat", true}, {"tag", "(install, repeating)"}}, 20000, "replug");
    row(kCamFw, "stall_progress", {{"at", 30}, {"tag", "(install, silent)"}}, 20000, "replug");
    row(kCamFw, kBusLost, {{"tag", "(upload)"}}, 8000, "none");

    // Bar DFU: entry, download, apply. A bar left in its bootloader needs a power cycle.
    // As the error text says: power cycle the bar before trying again.
    row(kBarDfu, "dfu_never_enter", {}, 30000, "replug");
    row(kBarDfu, "dfu_transfer_error", {{"at", 2048}}, 30000, "replug");
    row(kBarDfu, "dfu_stall", {{"at", 2048}}, 30000, "replug");
    row(kBarDfu, "dfu_never_back", {}, 30000, "replug");
    row(kBarDfu, kBusLost, {{"tag", "(download)"}}, 30000, "none");

    // Preset snapshot download.
    row(kThumb, "thumb_no_answer", {}, 10000, "clear");
    row(kThumb, "thumb_short_answer", {}, 10000, "clear");
    row(kThumb, "thumb_corrupt_jpeg", {}, 10000, "clear");
    row(kThumb, "thumb_stall", {{"after_reports", 1}}, 10000, "clear");
    row(kThumb, "thumb_oversize", {{"size", double(0xFFFFFFF0u)}}, 10000, "clear");
    row(kThumb, "hold_writes", {{"after_reports", 0}}, stalled, "replug");
    // After the request and its answer: the file's reports follow in one burst, which a later
    // disconnect would no longer cut.
    row(kThumb, "disconnect_after", {{"reports", 2}, {"reattach_ms", 2000}}, 10000, "reattach");
    row(kThumb, kUnplugAtPhase, {}, stalled, "plug back");
    row(kThumb, kBusLost, {}, 8000, "none");

    // Fencing: measurement mode, vertices and the switch, all written without answer.
    row(kFence, "refuse_open", {{"count", -1}}, 10000, "clear");
    row(kFence, "hold_writes", {{"after_reports", 1}}, stalled, "replug");
    row(kFence, "disconnect_after", unplug, 10000, "reattach");
    row(kFence, kUnplugAtPhase, {}, stalled, "plug back");
    row(kFence, kBusLost, {}, 8000, "none");
    if (rows == 0)
        qFatal("ZVX_MATRIX_PROTOCOL names no protocol of the matrix: %s", qPrintable(only));
}

void TestFaultMatrix::matrix()
{
    QFETCH(QString, protocol);
    QFETCH(QString, fault);
    QFETCH(QJsonObject, options);
    QFETCH(int, limitMs);
    QFETCH(QString, recovery);
    options.remove("tag");
    const QString emuId = deviceOf(protocol);

    QString id = plugFor(protocol);
    QVERIFY2(!id.isEmpty(), "device not listed");
    const bool strikes = fault == kBusLost || fault == kUnplugAtPhase;
    if (strikes && protocol == kBarDfu)
        QVERIFY(emu->fault(emuId, "dfu_stall", {{"at", 2048}})); // the download is under way
    else if (strikes && stallBefore(protocol) >= 0)
        QVERIFY(emu->fault(emuId, "hold_writes", {{"after_reports", stallBefore(protocol)}}));
    else if (!strikes)
        QVERIFY(emu->fault(emuId, fault, options));
    locks.clear();
    lastState = zmd::fw::UpgradeState::None;

    auto poll = startOperation(protocol, id);
    if (strikes) {
        QVERIFY(QTest::qWaitFor([&] { return inPhase(protocol, id); }, 20000));
        // The stalled write is under way: the emulator holds it unanswered.
        const QString holder = protocol == kBarDfu ? emuId + "-dfu" : emuId;
        QVERIFY(QTest::qWaitFor([&] {
            return emu->request({{"op", "state"}, {"id", holder}}).value("held_writes").toInt() > 0;
        }, 20000));
        if (fault == kBusLost)
            emu->stop();
        else
            QVERIFY(emu->unplug(emuId));
    }
    QElapsedTimer wall;
    wall.start();
    Outcome outcome;
    while (!(outcome = poll()).finished && wall.elapsed() < limitMs + 2000)
        QTest::qWait(fault == kBusLost || protocol != kFence ? 20 : 100);
    std::printf("MATRIX | %s | %s | %s | %lld ms | %s\n", qPrintable(protocol),
                qPrintable(QString::fromLatin1(QTest::currentDataTag()).section(": ", 1)),
                outcome.finished ? (outcome.ok ? "SUCCESS" : "error") : "NO OUTCOME", qlonglong(outcome.ms),
                qPrintable(outcome.error));
    std::fflush(stdout);
    QVERIFY2(outcome.finished, "no outcome within the limit");
    QVERIFY2(outcome.ms <= limitMs, qPrintable(QStringLiteral("outcome after %1 ms").arg(outcome.ms)));
    QVERIFY2(!outcome.ok, "a failed operation reported success");
    QVERIFY(!outcome.error.isEmpty());

    // Whatever still wakes up (time-outs, watchdogs, late answers) reports no success, and
    // every lock and protection is off again.
    QTest::qWait(1000);
    QCOMPARE(poll().lateSuccesses, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->isFwUpdateInProgress(), 5000);
    auto checkUnlocked = [this] {
        for (auto it = locks.cbegin(); it != locks.cend(); ++it)
            QVERIFY2(!it.value(), qPrintable("still locked: " + it.key()));
    };
    if (protocol != kBarDfu)
        checkUnlocked();
    if (QTest::currentTestFailed())
        return;
    if (updater)
        QVERIFY(!updater->isRunning());
    if (CameraDevice *cam = ctrl->getCameraDevice(id)) {
        QVERIFY(!cam->isUpgrading());
        QTRY_VERIFY_WITH_TIMEOUT(!cam->isFwTransferRunning(), 5000);
    }
    if (fault == kBusLost) {
        // The backend does not dial the bus again: the devices are gone for good. A bar that
        // left for its bootloader keeps its (empty) entry, locked until it is power-cycled back.
        if (protocol == kBarDfu) {
            // One list for both ends: two calls would give iterators into two different copies.
            auto allEmpty = [this] {
                const QStringList ids = ctrl->getDeviceIds();
                return std::all_of(ids.cbegin(), ids.cend(), [this](const QString &ld) {
                    const LogicalDevice *dev = controllerImpl(*ctrl)->logicalDevice(ld);
                    return !dev || dev->mediaDevices().isEmpty();
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(allEmpty(), 5000);
        }
        else
            QTRY_VERIFY_WITH_TIMEOUT(ctrl->getDeviceIds().isEmpty(), 5000);
        return;
    }
    checkNothingApplied(protocol, fault, emuId);

    // Back to working order.
    if (recovery == QLatin1String("clear")) {
        QJsonObject off{{"count", 0}};
        if (fault == QLatin1String("dfu_never_enter") || fault == QLatin1String("dfu_transfer_error")
            || fault.startsWith(QLatin1String("thumb_")))
            off = {}; // used up by the failed round
        if (!off.isEmpty())
            QVERIFY(emu->fault(emuId, fault, off));
    } else if (recovery == QLatin1String("replug")) {
        // A power cycle; a bar stuck in (or lost after) its bootloader is not attached itself.
        if (protocol == kBarDfu) {
            emu->unplug(emuId + "-dfu");
            emu->unplug(emuId);
        } else {
            QVERIFY(emu->unplug(emuId));
            QTRY_VERIFY_WITH_TIMEOUT(ctrl->getDeviceIds().isEmpty(), 10000);
        }
        QVERIFY(emu->plugBack(emuId));
    } else if (recovery == QLatin1String("plug back")) {
        QTRY_VERIFY_WITH_TIMEOUT(ctrl->getDeviceIds().isEmpty(), 10000);
        QVERIFY(emu->plugBack(emuId));
    }
    context.reset();
    updater.reset();
    // A bar DFU that failed lets the bar restart: wait until it is listed and settled again.
    QTest::qWait(protocol == kBarDfu ? 1500 : 300);
    id = waitForDevice(20000);
    QVERIFY2(!id.isEmpty(), "device not back");
    if (emuId.startsWith('t'))
        QVERIFY(waitForSchema(id));
    if (protocol == kBarDfu)
        QTRY_VERIFY_WITH_TIMEOUT(!locks.value(id), 5000);
    checkUnlocked();
    if (QTest::currentTestFailed())
        return;
    locks.clear();
    poll = startOperation(protocol, id);
    QElapsedTimer again;
    again.start();
    while (!(outcome = poll()).finished && again.elapsed() < 40000)
        QTest::qWait(50);
    QVERIFY2(outcome.finished && outcome.ok, qPrintable("not usable again: " + outcome.error));
    if (protocol == kBarDfu) {
        QCOMPARE(emu->state(emuId).value("fw_version").toString(), QStringLiteral("1.7.0"));
        QTRY_VERIFY_WITH_TIMEOUT(!locks.value(id), 5000);
    }
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"

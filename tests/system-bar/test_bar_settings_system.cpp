// A device controller on the virtual bus against emulated Sonra bars: schema detection, GET and
// SET in one frame and as packets, NACKs, corrupted CRCs, silent bars, the byte commands.

#include "support/emulator.h"
#include "support/logcapture.h"
#include "support/threadspy.h"

#include "devices/bar/bardevice.h"
#include "devices/devicecontroller_p.h"
#include "usb/os/virtual/virtualbackend.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"

#include <QMutex>
#include <QPointer>

namespace {
QStringList capturedLog()
{
    return logcapture::captured();
}

// An audio-only Sonra bar of the emulator's bar model.
QJsonObject sonra(const QString &model, const QString &id, const QString &port, QJsonObject options = {})
{
    options.insert("model", model);
    options.insert("id", id);
    options.insert("serial", "SB" + id.toUpper());
    options.insert("port_chain", port);
    options.insert("controller", "pci-0000:00:14.0");
    return options;
}

QString bigCert(char fill, int size = 1500)
{
    QString s = "-----BEGIN CERTIFICATE-----\n";
    while (s.size() < size - 26)
        s += QString(63, QLatin1Char(fill)) + "\n";
    return s + "-----END CERTIFICATE-----\n";
}
} // namespace

class TestBarSettingsSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void getAndSet_data();
    void getAndSet();
    void multiPacketGetAndSet();
    void tooLargeForSchema100();
    void nackThenSuccess();
    void corruptedCrcFailsGet();
    void bootWindowNack();
    void barKnowingOnly100IsProbedAgain();
    void silentBarFallsBackAndIsProbedAgain();
    void byteCommands();
    void secretsStayOutOfLogs();
    void pairedCameraRestartsFirst();
    void halvesGoDuringProfileChanges();

private:
    // Plugs the device, waits for its logical device and the end of schema detection.
    QString plugBar(const QJsonObject &device, QString *version = nullptr, int detectTimeoutMs = 30000);
    BarDevice *bar(const QString &id) const;
    // The logical device whose bar member has this serial number (empty: none).
    QString barId(const QString &serial) const;
    QJsonObject readSettings(const QString &id);
    bool writeSettings(const QString &id, const QJsonObject &settings, QString *error = nullptr);
    QJsonObject emulatedSettings(const QString &deviceId)
    {
        return emu->state(deviceId).value("settings").toObject();
    }
    int counter(const QString &deviceId, const QString &name)
    {
        return emu->state(deviceId).value("counters").toObject().value(name).toInt();
    }

    std::unique_ptr<Emulator> emu;
    std::unique_ptr<usb::Backend> backend;
    std::unique_ptr<DeviceController> ctrl;
};

void TestBarSettingsSystem::initTestCase()
{
    logcapture::install();
    QLoggingCategory::setFilterRules("*.debug=true\nqt.*.debug=false");
}

void TestBarSettingsSystem::init()
{
    logcapture::clear();
    emu = std::make_unique<Emulator>();
    QVERIFY(emu->start());
    backend = usb::makeVirtualBackend(emu->socketPath());
    ctrl = std::make_unique<DeviceController>(*backend);
    ctrl->startMonitoring();
    ctrl->enumerateDevices();
}

void TestBarSettingsSystem::cleanup()
{
    if (QTest::currentTestFailed() && qEnvironmentVariableIsSet("ZVX_DUMP_LOG"))
        for (const QString &l : capturedLog())
            fprintf(stderr, "LOG: %s\n", qPrintable(l));
    ctrl.reset();
    backend.reset();
    emu.reset();
}

QString TestBarSettingsSystem::barId(const QString &serial) const
{
    for (const QString &id : ctrl->getDeviceIds()) {
        BarDevice *b = bar(id);
        if (b && b->serialNumber() == serial)
            return id;
    }
    return {};
}

BarDevice *TestBarSettingsSystem::bar(const QString &id) const
{
    LogicalDevice *ld = controllerImpl(*ctrl)->logicalDevice(id);
    if (!ld)
        return nullptr;
    for (CompositeDevice *d : ld->mediaDevices())
        if (auto *b = qobject_cast<BarDevice *>(d))
            return b;
    return nullptr;
}

QString TestBarSettingsSystem::plugBar(const QJsonObject &device, QString *version, int detectTimeoutMs)
{
    if (!emu->plug(device))
        return {};
    const QString serial = device.value("serial").toString();
    QElapsedTimer t;
    t.start();
    QString id;
    while ((id = barId(serial)).isEmpty() && t.elapsed() < 20000)
        QTest::qWait(20);
    if (id.isEmpty())
        return {};
    BarDevice *b = bar(id);
    ThreadSpy detected(b, &BarDevice::schemaVersionDetected);
    if (!b->isSchemaDetected() && !detected.wait(detectTimeoutMs))
        return {};
    if (version)
        *version = b->schemaVersion();
    return id;
}

QJsonObject TestBarSettingsSystem::readSettings(const QString &id)
{
    ThreadSpy changed(ctrl.get(), &DeviceController::hidSettingsChanged);
    ctrl->getHidSettings(id);
    if (!changed.wait(30000))
        return {{"test", "no hidSettingsChanged"}};
    return changed.first().at(1).toJsonObject();
}

bool TestBarSettingsSystem::writeSettings(const QString &id, const QJsonObject &settings, QString *error)
{
    ThreadSpy finished(ctrl.get(), &DeviceController::hidSettingsWriteFinished);
    ctrl->setHidSettings(id, settings);
    if (!finished.wait(30000))
        return false;
    if (error)
        *error = finished.first().at(2).toString();
    return finished.first().at(1).toBool();
}

void TestBarSettingsSystem::getAndSet_data()
{
    QTest::addColumn<QJsonObject>("device");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("dot1x");

    QTest::newRow("T1, schema 1.1.0") << sonra("sonra-t1", "t1", "4", {{"boot_nack_ms", 0}}) << "1.1.0" << false;
    QTest::newRow("T3, schema 1.1.0, 802.1X")
        << sonra("sonra-t3-audio", "t3", "3", {{"boot_nack_ms", 0}}) << "1.1.0" << true;
    QTest::newRow("T2, schema 1.0.0 only")
        << sonra("sonra-t2-audio", "t2", "5", {{"boot_nack_ms", 0}, {"schemas", QJsonArray{"1.0.0"}}}) << "1.0.0"
        << false;
}

void TestBarSettingsSystem::getAndSet()
{
    QFETCH(QJsonObject, device);
    QFETCH(QString, version);
    QFETCH(bool, dot1x);
    const QString devId = device.value("id").toString();

    QString detected;
    const QString id = plugBar(device, &detected);
    QVERIFY(!id.isEmpty());
    QCOMPARE(detected, version);
    QCOMPARE(ctrl->getRawHidSettingsJson(id), QStringLiteral("{}"));

    const QJsonObject doc = readSettings(id);
    const QJsonObject info = doc.value("device").toObject().value("info").toObject();
    QCOMPARE(info.value("ser").toString(), device.value("serial").toString());
    QVERIFY(doc.value("network").toObject().contains("hostname"));
    QCOMPARE(bar(id)->supportsFeature(BarDevice::Ieee8021xAuthentication), dot1x);
    QCOMPARE(ctrl->getHidSettingsObject(id), doc);
    // The flat view the settings page shows.
    const QVariantMap flat = ctrl->getFlattenedHidSettings(id);
    QCOMPARE(flat.value("device__info__ser").toString(), device.value("serial").toString());
    QVERIFY(flat.value("supports_network_settings").toBool());

    // A partial document: only the hostname changes on the bar.
    ThreadSpy changed(ctrl.get(), &DeviceController::hidSettingsChanged);
    const QJsonObject partial{{"network", QJsonObject{{"hostname", "huddle-" + devId}}}};
    QString error;
    QVERIFY2(writeSettings(id, partial, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    QTRY_COMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(1).toJsonObject(), partial);
    const QJsonObject onBar = emulatedSettings(devId);
    QCOMPARE(onBar.value("network").toObject().value("hostname").toString(), "huddle-" + devId);
    QCOMPARE(onBar.value("network").toObject().value("dhcp"), doc.value("network").toObject().value("dhcp"));
    QCOMPARE(readSettings(id).value("network").toObject().value("hostname").toString(), "huddle-" + devId);
}

void TestBarSettingsSystem::multiPacketGetAndSet()
{
    const QString cert = bigCert('A');
    const QString id = plugBar(sonra("sonra-t3-audio", "t3", "3",
                                     {{"boot_nack_ms", 0},
                                      {"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert", cert}}}}}}));
    QVERIFY(!id.isEmpty());
    QCOMPARE(bar(id)->schemaVersion(), "1.1.0");

    const QJsonObject doc = readSettings(id);
    QCOMPARE(doc.value("network").toObject().value("auth_root_cert").toString(), cert);
    QVERIFY(counter("t3", "get_packets_sent") >= 2);
    QVERIFY(counter("t3", "host_acks") >= 2);

    const QString newCert = bigCert('B', 1600);
    const int packetsBefore = counter("t3", "set_packets");
    QString error;
    QVERIFY2(writeSettings(id, {{"network", QJsonObject{{"auth_mode", "eap-tls"}, {"auth_root_cert", newCert}}}}, &error),
             qPrintable(error));
    QVERIFY(counter("t3", "set_packets") - packetsBefore >= 2);
    const QJsonObject network = emulatedSettings("t3").value("network").toObject();
    QCOMPARE(network.value("auth_root_cert").toString(), newCert);
    QCOMPARE(network.value("auth_mode").toString(), "eap-tls");
    QCOMPARE(readSettings(id).value("network").toObject().value("auth_root_cert").toString(), newCert);
}

void TestBarSettingsSystem::tooLargeForSchema100()
{
    const QString id = plugBar(sonra("sonra-t2-audio", "t2", "5", {{"boot_nack_ms", 0}, {"schemas", QJsonArray{"1.0.0"}}}));
    QVERIFY(!id.isEmpty());
    QCOMPARE(bar(id)->schemaVersion(), "1.0.0");
    const int setsBefore = counter("t2", "set");
    ThreadSpy changed(ctrl.get(), &DeviceController::hidSettingsChanged);
    QString error;
    QVERIFY(!writeSettings(id, {{"network", QJsonObject{{"auth_root_cert", bigCert('C')}}}}, &error));
    QVERIFY2(error.contains("1.0.0"), qPrintable(error));
    QCOMPARE(counter("t2", "set"), setsBefore);
    QVERIFY(changed.isEmpty());
}

void TestBarSettingsSystem::nackThenSuccess()
{
    const QString id = plugBar(sonra("sonra-t1", "t1", "4", {{"boot_nack_ms", 0}}));
    QVERIFY(!id.isEmpty());
    const int nacksBefore = counter("t1", "nacks_sent");
    QVERIFY(emu->fault("t1", "nack", {{"count", 2}}));
    QVERIFY(readSettings(id).contains("device"));
    QCOMPARE(counter("t1", "nacks_sent") - nacksBefore, 2);

    QVERIFY(emu->fault("t1", "nack", {{"count", 1}}));
    QString error;
    QVERIFY2(writeSettings(id, {{"time", QJsonObject{{"tz", "Europe/Oslo"}}}}, &error), qPrintable(error));
    QCOMPARE(emulatedSettings("t1").value("time").toObject().value("tz").toString(), "Europe/Oslo");
    QCOMPARE(counter("t1", "nacks_sent") - nacksBefore, 3);
}

void TestBarSettingsSystem::corruptedCrcFailsGet()
{
    const QString cert = bigCert('D');
    const QString id = plugBar(sonra("sonra-t3-audio", "t3", "3",
                                     {{"boot_nack_ms", 0},
                                      {"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert", cert}}}}}}));
    QVERIFY(!id.isEmpty());
    const QJsonObject good = readSettings(id);
    QVERIFY(good.contains("network"));

    QVERIFY(emu->fault("t3", "corrupt_crc", {{"field", "crc_set"}}));
    // The failed GET empties hidSettings and says so; the cache keeps the last good document.
    QCOMPARE(readSettings(id), QJsonObject());
    QCOMPARE(bar(id)->hidSettings(), QJsonObject());
    QCOMPARE(ctrl->getHidSettingsObject(id), good);
    QVERIFY(bar(id)->supportsFeature(BarDevice::Ieee8021xAuthentication));
    QVERIFY(capturedLog().contains("Multi-packet message CRC validation failed"));

    // One packet's own CRC wrong: the same outcome; then the bar answers normally again.
    QVERIFY(emu->fault("t3", "corrupt_crc", {{"field", "crc"}}));
    QCOMPARE(readSettings(id), QJsonObject());
    QCOMPARE(readSettings(id).value("network").toObject().value("auth_root_cert").toString(), cert);
}

void TestBarSettingsSystem::bootWindowNack()
{
    // The bar refuses 1.1.0 for 5 s (scaled) after plug-in: the nine probes outlast that and
    // the host does not take those refusals as final.
    QString version;
    QString id = plugBar(sonra("sonra-t3-audio", "t3", "3", {{"boot_nack_ms", 5000}}), &version);
    QVERIFY(!id.isEmpty());
    QCOMPARE(version, "1.1.0");
    QVERIFY(counter("t3", "boot_nacks") >= 1);
    const QStringList log = capturedLog();
    QVERIFY(std::any_of(log.begin(), log.end(), [](const QString &l) { return l.contains("NACK during boot window"); }));

    // A bar that refuses for its whole 15 s outlasts nine probes (about ten seconds): the
    // refusals inside the window use up no attempt, so it is still found to be 1.1.0 at once.
    QVERIFY(emu->unplug("t3"));
    QTRY_VERIFY_WITH_TIMEOUT(ctrl->getDeviceIds().isEmpty(), 20000);
    id = plugBar(sonra("sonra-t3-audio", "t3b", "4"), &version);
    QVERIFY(!id.isEmpty());
    QCOMPARE(version, "1.1.0");
    QVERIFY(counter("t3b", "boot_nacks") > 9);
}

void TestBarSettingsSystem::barKnowingOnly100IsProbedAgain()
{
    QString version;
    const QString id = plugBar(sonra("sonra-t2-audio", "t2", "5", {{"boot_nack_ms", 0}, {"schemas", QJsonArray{"1.0.0"}}}),
                               &version);
    QVERIFY(!id.isEmpty());
    QCOMPARE(version, "1.0.0");
    // Every refresh tick (60 s, scaled) detects again and reads the settings.
    ThreadSpy detected(bar(id), &BarDevice::schemaVersionDetected);
    ThreadSpy changed(ctrl.get(), &DeviceController::hidSettingsChanged);
    QVERIFY(detected.wait(10000));
    QCOMPARE(detected.first().first().toString(), "1.0.0");
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
    QVERIFY(changed.first().at(1).toJsonObject().contains("device"));
}

void TestBarSettingsSystem::silentBarFallsBackAndIsProbedAgain()
{
    // The audio half of a bar whose firmware never answers a settings message.
    QString version;
    const QString id = plugBar(barAudioDevice("mute", "4060", "SMUTE01", "6"), &version, 60000);
    QVERIFY(!id.isEmpty());
    QCOMPARE(version, "1.0.0");
    QStringList log = capturedLog();
    QCOMPARE(log.count("Schema \"1.1.0\" test got no response (timeout)"), 9);
    QVERIFY(log.contains("Schema \"1.0.0\" test got no response (timeout)"));

    ThreadSpy detected(bar(id), &BarDevice::schemaVersionDetected);
    QVERIFY(detected.wait(60000));
    log = capturedLog();
    QVERIFY(std::any_of(log.begin(), log.end(),
                        [](const QString &l) { return l.startsWith("Schema refresh timer fired"); }));
    QCOMPARE(log.count("Schema \"1.1.0\" test got no response (timeout)"), 18);
}

void TestBarSettingsSystem::byteCommands()
{
    const QString id = plugBar(sonra("sonra-t1", "t1", "4",
                                     {{"boot_nack_ms", 0}, {"fw_version", "1.7.3"}, {"git_sha", "0a1b2c3d"},
                                      {"uc_profile", 0}, {"auto_update", 1}, {"restart_ms", 200}}));
    QVERIFY(!id.isEmpty());
    // fw_info arrives with a details change.
    QTRY_VERIFY_WITH_TIMEOUT(ctrl->getVolatileDetails(id).contains("fw_info")
                                 && !ctrl->getVolatileDetails(id).value("fw_info").toMap().isEmpty(),
                             10000);
    const QVariantMap fw = ctrl->getVolatileDetails(id).value("fw_info").toMap();
    QCOMPARE(fw.value("fw_version").toString(), "1.7.3");
    QCOMPARE(fw.value("git_sha").toString(), "0a1b2c3d");
    QCOMPARE(bar(id)->getFirmwareVersion(), "1.7.3");

    ThreadSpy uc(ctrl.get(), &DeviceController::ucProfileChanged);
    ctrl->getUcProfile(id);
    QVERIFY(uc.wait(10000));
    QCOMPARE(uc.first().at(1).toInt(), 0);
    ThreadSpy wu(ctrl.get(), &DeviceController::fwAutoUpdateChanged);
    ctrl->getFwAutoUpdate(id);
    QVERIFY(wu.wait(10000));
    QCOMPARE(wu.first().at(1).toInt(), 1);

    // 0 -> 1 restarts the bar (exactly one of them is 0); no paired camera to ask first.
    QVERIFY(bar(id)->ucProfileChangeNeedsRestart(1));
    QVERIFY(!bar(id)->ucProfileChangeNeedsRestart(0));
    QVERIFY(!bar(id)->ucProfileChangeNeedsRestart(4));
    uc.clear();
    ctrl->setUcProfile(id, 1);
    QVERIFY(uc.wait(10000));
    QCOMPARE(uc.first().at(1).toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(emu->state("t1").value("uc_profile").toInt(), 1, 5000);
    QVERIFY(capturedLog().contains("No logical device or secondary device."));
}

void TestBarSettingsSystem::secretsStayOutOfLogs()
{
    const QString id = plugBar(sonra("sonra-t3-audio", "t3", "3",
                                     {{"boot_nack_ms", 0},
                                      {"settings", QJsonObject{{"control", QJsonObject{{"password", "pw-on-bar-31"}}},
                                                               {"network", QJsonObject{{"auth_root_cert", bigCert('E')}}}}}}));
    QVERIFY(!id.isEmpty());
    QVERIFY(readSettings(id).contains("control"));
    QString error;
    QVERIFY2(writeSettings(id, {{"control", QJsonObject{{"password", "pw-from-host-77"}}},
                                {"network", QJsonObject{{"auth_mode", "peap"}, {"auth_password", "radius-pw-55"}}}},
                           &error),
             qPrintable(error));
    // Large enough for packets: the Base64 chunks must not leak the secrets either.
    QVERIFY(writeSettings(id, {{"network", QJsonObject{{"auth_password", "radius-pw-66"}, {"auth_root_cert", bigCert('F')}}}}));
    QCOMPARE(emulatedSettings("t3").value("network").toObject().value("auth_password").toString(), "radius-pw-66");
    QVERIFY(readSettings(id).contains("control"));

    const QStringList log = capturedLog();
    QVERIFY(log.size() > 50);
    for (const char *secret : {"pw-on-bar-31", "pw-from-host-77", "radius-pw-55", "radius-pw-66"}) {
        const QByteArray raw(secret);
        const QStringList forms{QString::fromLatin1(raw), QString::fromLatin1(raw.toHex()),
                                QString::fromLatin1(raw.toHex(' ')), QString::fromLatin1(raw.toBase64()).left(8)};
        for (const QString &line : log)
            for (const QString &form : forms)
                QVERIFY2(!line.contains(form, Qt::CaseInsensitive), qPrintable(QString("%1 in: %2").arg(form, line.left(200))));
    }
}

void TestBarSettingsSystem::pairedCameraRestartsFirst()
{
    // A video bar: the auto-update change goes to its camera first, the bar waits for the
    // camera's restart (lock and release of the logical device), then changes itself.
    QJsonObject camera = cameraDevice("t3cam", "4079", "SBT3", "3.1");
    camera.insert("product", "Zorvi Sonra T3 Camera");
    camera.insert("restart_ms", 2000);
    camera.insert("settings", QJsonObject{{"fw_auto_update", 1}});
    QVERIFY(emu->plug(camera));
    const QString id = plugBar(sonra("sonra-t3-audio", "t3", "3.2", {{"boot_nack_ms", 0}, {"auto_update", 1}}));
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(controllerImpl(*ctrl)->logicalDevice(id)->mediaDevices().size(), 2, 20000);
    LogicalDevice *ld = controllerImpl(*ctrl)->logicalDevice(id);
    QTRY_VERIFY_WITH_TIMEOUT(!ld->isPairing() && !ld->isLocked(), 20000);

    BarDevice *b = bar(id);
    ThreadSpy barChanged(b, &CompositeDevice::fwAutoUpdateChanged);
    ThreadSpy unlocks(ld, &LogicalDevice::lockDecremented);
    const int cameraRestarts = emu->state("t3cam").value("restarts").toInt();
    b->set_fwAutoUpdate(0);
    QVERIFY(barChanged.wait(20000));
    QCOMPARE(barChanged.first().first().toInt(), 0);
    // The camera went first and was back before the bar wrote its own change.
    QVERIFY(!unlocks.isEmpty());
    QVERIFY(emu->state("t3cam").value("restarts").toInt() > cameraRestarts);
    const QStringList log = capturedLog();
    QVERIFY(log.contains("Waiting for secondary device to restart."));
    QVERIFY(std::none_of(log.begin(), log.end(),
                         [](const QString &l) { return l.startsWith("Secondary device did not come back"); }));
    QTRY_COMPARE_WITH_TIMEOUT(emu->state("t3").value("auto_update").toInt(), 0, 20000);

    // Asking again needs nothing from the camera: it already has the value. The bar restarts
    // after its own change, so wait for the new bar object before talking to it.
    QPointer<BarDevice> before(b);
    QTRY_VERIFY_WITH_TIMEOUT(before.isNull() && !ld->isLocked() && bar(id), 20000);
    b = bar(id);
    ThreadSpy barChangedAgain(b, &CompositeDevice::fwAutoUpdateChanged);
    b->set_fwAutoUpdate(0);
    QVERIFY(barChangedAgain.wait(20000));
    QVERIFY(capturedLog().contains("Secondary device command execution not required."));
}

void TestBarSettingsSystem::halvesGoDuringProfileChanges()
{
    // UC-profile and auto-update changes reach the camera from the bar's worker; either half
    // unplugged or restarting at any point of that must not touch a freed device (run it under
    // the sanitizer build).
    QJsonObject camera = cameraDevice("t3cam", "4079", "SBT3", "3.1");
    camera.insert("product", "Zorvi Sonra T3 Camera");
    camera.insert("restart_ms", 300);
    QVERIFY(emu->plug(camera));
    const QJsonObject t3 = sonra("sonra-t3-audio", "t3", "3.2", {{"boot_nack_ms", 0}});
    QString id = plugBar(t3);
    QVERIFY(!id.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(controllerImpl(*ctrl)->logicalDevice(id)->mediaDevices().size(), 2, 5000);
    // Unplugging the bar takes its camera too (it sits behind the bar's hub). When nothing held
    // a lock then, the emptied logical device goes, and the halves come back as a new one whose
    // identifier is the location of the half that arrived first: follow the bar by its serial.
    const QString serial = t3.value("serial").toString();
    auto bothHalvesBack = [&] {
        id = barId(serial);
        LogicalDevice *ld = id.isEmpty() ? nullptr : controllerImpl(*ctrl)->logicalDevice(id);
        return ld && ld->mediaDevices().size() == 2 && !ld->isLocked();
    };

    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        const bool profile = round % 2 == 0;
        if (profile)
            ctrl->setUcProfile(id, round % 4 == 0 ? 3 : 0);
        else
            ctrl->setFwAutoUpdate(id, round % 3 == 0 ? 1 : 0);
        // Let the change get to a different point each round before a half goes.
        QTest::qWait((round * 53) % 400);
        const QString gone = round % 3 == 2 ? QStringLiteral("t3") : QStringLiteral("t3cam");
        QVERIFY(emu->unplug(gone));
        QTest::qWait(30 + (round * 17) % 120);
        QVERIFY(emu->plugBack(gone));
        QTRY_VERIFY_WITH_TIMEOUT(bothHalvesBack(), 15000);
    }
    // The changes did reach the camera from the bar's worker.
    const QStringList log = capturedLog();
    const auto reachedCamera = std::count_if(log.begin(), log.end(), [](const QString &l) {
        return l.startsWith("Waiting for secondary device to restart.")
            || l.startsWith("Excecuting command for secondary device.")
            || l.startsWith("Secondary device command execution not required.");
    });
    QVERIFY2(reachedCamera >= kRounds / 2, qPrintable(QString::number(reachedCamera)));
    // Still one bar with both halves, and it still answers.
    QTRY_VERIFY_WITH_TIMEOUT(!controllerImpl(*ctrl)->logicalDevice(id)->isLocked(), 15000);
    QCOMPARE(ctrl->getDeviceIds(), QStringList{id});
    ThreadSpy profile(ctrl.get(), &DeviceController::ucProfileChanged);
    ctrl->getUcProfile(id);
    QVERIFY(profile.wait(5000));
    QVERIFY(profile.last().at(1).toInt() >= 0);
}

QTEST_GUILESS_MAIN(TestBarSettingsSystem)
#include "test_bar_settings_system.moc"

// zvx-devsim as a separate process, driven over its socket as host and control clients:
// scenes and their timeline, control requests, camera commands, restarts and faults.

#include "busclient.h"

#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Four entries, and the unknown model is dropped. k5 carries the full placement and a 2000 ms
// restart_ms, and its settings start with uc_profile 1 and automatic update off, which
// ucProfileRestartRule depends on.
const QByteArray kScene = R"({
  "name": "test",
  "devices": [
    {"model": "camera", "id": "k5", "pid": "407b", "serial": "LK5X0001",
     "controller": "pci-0000:00:14.0", "port_chain": "1.2", "hub": "usb2-port1",
     "companion_hub": "usb1-port1", "speed": 5000, "restart_ms": 2000,
     "settings": {"uc_profile": 1, "fw_auto_update": 0}},
    {"model": "camera", "id": "k4", "pid": "4068", "serial": "LK4A0001", "port_chain": "3"},
    {"model": "camera", "id": "rec", "pid": "4069", "serial": "LK4R0001", "port_chain": "5"},
    {"model": "no-such-model", "id": "nope", "pid": "4074"}
  ]
})";

// Builds a 64-byte output report from spaced hex: the spaces are removed, then zero bytes pad it
// to 64. For example, "aabbcc 20 b0 00 00" gives 7 bytes and 57 zeros. Input longer than 64 bytes
// is left as it is.
QByteArray frame(const char *hex)
{
    QByteArray b = QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
    b.append(QByteArray(qMax(0, 64 - int(b.size())), '\0'));
    return b;
}

// Report bytes travel base64-encoded in a message's data field; data() below reverses the
// encoding.
QString b64(const QByteArray &b)
{
    return QString::fromLatin1(b.toBase64());
}

QByteArray data(const QJsonObject &m)
{
    return QByteArray::fromBase64(m.value("data").toString().toLatin1());
}

} // namespace

// Every test starts with a fresh emulator on kScene and two connected clients, one host and one
// control. Tests that need another scene or other arguments first tear that set down with cleanup
// and then start their own.
class TestDevsimBus : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void welcomeListsSceneDevices();
    void camera_data();
    void camera();
    void settingsSequence();
    void restartKeepsIdentityAndValue();
    void ucProfileRestartRule();
    void faults();
    void inputOnlyToOpeners();
    void requestErrors();
    void uvcControls();
    void controlPlugUnplug();
    void sceneTimelineRuns();
    void exitWhenIdle();
    void traceLogsBothDirections();
    void firmwareUpdate();
    void firmwareFailures();
    void recoveryCameraUpdate();
    void presetSnapshotDownload();
    void fenceAndFaces();
    void facesInsideTheStoredFence();
    void fencingSceneFacesMove();
    void snapshotFaults();
    void commandLineErrors();
    void endlessLineIsCut();

private:
    // Writes one report on an open node; returns the reply and, when one comes within
    // waitMs, the input report that answered it.
    QJsonObject write(BusClient &c, const QString &node, const QByteArray &report, QByteArray *input = nullptr,
                      int waitMs = 3000);
    bool openNode(BusClient &c, const QString &node);
    // Start, data reports and confirm of an image; returns the confirm's status (-1: none).
    int upload(const QString &node, const QByteArray &image, int checksumDelta = 0);

    std::unique_ptr<Emulator> m_emu;
    std::unique_ptr<BusClient> m_host;
    std::unique_ptr<BusClient> m_control;
};

void TestDevsimBus::init()
{
    m_emu = std::make_unique<Emulator>();
    QVERIFY(m_emu->start(kScene));
    m_host = std::make_unique<BusClient>();
    QVERIFY(m_host->connectTo(m_emu->socketPath, "host"));
    m_control = std::make_unique<BusClient>();
    QVERIFY(m_control->connectTo(m_emu->socketPath, "control"));
}

// Clients are closed before the emulator stops. Calling it twice is harmless because resetting an
// empty pointer does nothing, which lets tests call it before QTest does.
void TestDevsimBus::cleanup()
{
    m_host.reset();
    m_control.reset();
    m_emu.reset();
}

// Opens are per client: input reports reach only the clients that opened the node, and each open
// needs its own close, as inputOnlyToOpeners shows.
bool TestDevsimBus::openNode(BusClient &c, const QString &node)
{
    return c.request({{"op", "hid_open"}, {"node", node}}).value("ok").toBool();
}

QJsonObject TestDevsimBus::write(BusClient &c, const QString &node, const QByteArray &report, QByteArray *input, int waitMs)
{
    // Reports that came earlier (unasked ones, such as install progress) answer nothing here.
    c.drain(1);
    // Only this node's input reports are removed, so other queued events such as detach remain for
    // later takes.
    c.pending().removeIf([&](const QJsonObject &m) { return m.value("op") == "hid_input" && m.value("node") == node; });
    const QJsonObject reply = c.request({{"op", "hid_write"}, {"node", node}, {"data", b64(report)}});
    // The answer is awaited after the reply because the emulator sends the reply first. If no
    // answer comes within waitMs, the output stays empty, so tests pass a short waitMs where
    // silence is expected.
    if (input) {
        input->clear();
        const auto in = c.take([&](const QJsonObject &m) { return m.value("op") == "hid_input" && m.value("node") == node; },
                               waitMs);
        if (in)
            *input = data(*in);
    }
    return reply;
}

void TestDevsimBus::welcomeListsSceneDevices()
{
    const QJsonArray devices = m_host->welcome.value("devices").toArray();
    QStringList ids;
    for (const QJsonValue &d : devices)
        ids << d.toObject().value("id").toString();
    // The entry with an unknown model is skipped, not fatal.
    QCOMPARE(ids, (QStringList{"k5", "k4", "rec"}));

    // The welcome list keeps the scene file's order, so index 0 is k5 and index 2 is rec.
    const QJsonObject k5 = devices.at(0).toObject();
    // The vid is not in the scene entry; the emulator supplies it.
    QCOMPARE(k5.value("vid").toString(), QString("3f5b"));
    QCOMPARE(k5.value("pid").toString(), QString("407b"));
    QCOMPARE(k5.value("serial").toString(), QString("LK5X0001"));
    QCOMPARE(k5.value("port_chain").toString(), QString("1.2"));
    QCOMPARE(k5.value("hub").toString(), QString("usb2-port1"));
    QCOMPARE(k5.value("companion_hub").toString(), QString("usb1-port1"));
    QCOMPARE(k5.value("speed").toInt(), 5000);
    const QJsonArray ifaces = k5.value("interfaces").toArray();
    QCOMPARE(ifaces.size(), 2);
    QCOMPARE(ifaces.at(0).toObject().value("kind").toString(), QString("hid"));
    QCOMPARE(ifaces.at(0).toObject().value("usage_pages").toArray(), (QJsonArray{0xFF00, 0xFF01}));
    QCOMPARE(ifaces.at(1).toObject().value("kind").toString(), QString("uvc"));

    // A camera in recovery mode has its HID function only.
    const QJsonArray rec = devices.at(2).toObject().value("interfaces").toArray();
    QCOMPARE(rec.size(), 1);
    // Interface nodes are named without the device; requests put the device id in front, as in
    // "rec/hid0".
    QCOMPARE(rec.at(0).toObject().value("node").toString(), QString("hid0"));
}

void TestDevsimBus::camera_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer"); // expected first bytes of the input report; empty = none

    // Requests go through frame and so are 64 bytes. Answers hold only the expected leading bytes
    // and are compared as a prefix of the input report.
    auto row = [](const char *name, const char *node, const char *req, const char *ack) {
        QTest::newRow(name) << QString(node) << frame(req) << QByteArray::fromHex(QByteArray(ack).replace(' ', ""));
    };
    // Most answers repeat the magic and group, carry the request's command plus one, then a length
    // byte, a zero, and the value from byte 7 on. The microphone row keeps the same command byte.
    row("ePTZ mode", "k5/hid0", "aabbcc 20 b0 00 00", "aabbcc 20 b1 01 00 01");
    row("max zoom", "k5/hid0", "aabbcc 20 ad 00 00", "aabbcc 20 af 01 00 04");
    row("orientation", "k5/hid0", "aabbcc 20 a4 00 00", "aabbcc 20 a5 01 00 03");
    row("microphone", "k5/hid0", "aabbcc 20 17 00 00", "aabbcc 20 17 01 00 01");
    row("UC profile", "k5/hid0", "aabbcc 20 e2 00 00", "aabbcc 20 e3 01 00 01");
    row("auto update", "k5/hid0", "aabbcc 20 e8 00 00", "aabbcc 20 e9 01 00 00");
    row("max max zoom", "k5/hid0", "aabbcc 20 56 00 00", "aabbcc 20 57 01 00 08");
    row("lens options", "k5/hid0", "aabbcc 31 c6 00 00", "aabbcc 31 c7 01 00 07");
    row("lens position", "k5/hid0", "aabbcc 31 04 00 00", "aabbcc 31 05 01 00 00");
    row("faces in fence", "k5/hid0", "aabbcc 20 24 00 00", "aabbcc 20 25 01 00 00");
    // The people count is four bytes from byte 7, little-endian, as settingsSequence shows with
    // 70000.
    row("people count", "k5/hid0", "aabbcc 31 08 00 00", "aabbcc 31 09 04 00 00000000");
    row("firmware", "k5/hid0", "aabbcc 20 14 00 00", "aabbcc 20 15 38 00 312e332e30 00");
    row("firmware fallback", "k5/hid0", "aabbcc 20 06 00 00", "aabbcc 20 07 38 00 312e332e30 00");
    row("minor version", "k5/hid0", "aabbcc 20 22 00 00", "aabbcc 20 23 38 00 312e332e302e3137 00");
    row("machine type", "k5/hid0", "aabbcc 20 0a 00 00", "aabbcc 20 0b 38 00 4b35 00");
    row("aging done", "k5/hid0", "aabbcc 24 98 01 00 01", "aabbcc 24 99 01 00 00");
    row("aging bad payload", "k5/hid0", "aabbcc 24 98 01 00 02", "aabbcc 24 99 01 00 01");
    row("mode out of set", "k5/hid0", "aabbcc 20 96 01 00 05", "aabbcc 20 97 01 00 01");
    row("preset 3 refused", "k5/hid0", "aabbcc 20 9e 01 00 03", "aabbcc 20 9f 01 00 01");
    // Rows with an empty answer get only a 150 ms wait in camera(), and any input report within
    // that time fails the row.
    row("unknown command", "k5/hid0", "aabbcc 77 01 00 00", "");
    row("bad magic ignored", "k5/hid0", "aabbdd 20 b0 00 00", "");
    // A leading zero report ID is not taken as part of the command, so the answer matches the row
    // without it.
    row("report ID 0 not sent", "k5/hid0", "00 aabbcc 20 b0 00 00", "aabbcc 20 b1 01 00 01");
    // The same commands sent to K4 or to the recovery camera go unanswered where that model lacks
    // the feature.
    row("K4 has no minor version", "k4/hid0", "aabbcc 20 22 00 00", "");
    row("K4 has no lens", "k4/hid0", "aabbcc 31 c6 00 00", "");
    row("K4 max max zoom", "k4/hid0", "aabbcc 20 56 00 00", "aabbcc 20 57 01 00 05");
    row("K4 no tiling", "k4/hid0", "aabbcc 20 96 01 00 08", "aabbcc 20 97 01 00 01");
    row("K4 has no fence", "k4/hid0", "aabbcc 20 5e 00 00", "");
    row("recovery fallback", "rec/hid0", "aabbcc 20 06 00 00", "aabbcc 20 07 38 00 312e312e34 00");
    row("recovery machine type", "rec/hid0", "aabbcc 20 0a 00 00", "aabbcc 20 0b 38 00 4b34 00");
    row("recovery: no version", "rec/hid0", "aabbcc 20 14 00 00", "");
    row("recovery: no ePTZ", "rec/hid0", "aabbcc 20 b0 00 00", "");
}

void TestDevsimBus::camera()
{
    QFETCH(QString, node);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);

    QVERIFY(openNode(*m_host, node));
    // The log index taken before the write lets the order of the next two messages be checked.
    // This assumes nothing else arrives on this client in between.
    const int before = int(m_host->log.size());
    QByteArray input;
    // An expected answer gets 3 s. An expected silence gets only 150 ms, enough to catch a wrong
    // answer without slowing every row.
    const QJsonObject reply = write(*m_host, node, request, &input, answer.isEmpty() ? 150 : 3000);
    QVERIFY(reply.value("ok").toBool());
    // written counts the whole 64-byte frame, including the zero padding.
    QCOMPARE(reply.value("written").toInt(), 64);
    if (answer.isEmpty()) {
        QVERIFY2(input.isEmpty(), input.toHex(' ').constData());
        return;
    }
    QCOMPARE(input.size(), 64);
    // Comparing spaced hex strings shows the differing bytes in a failure message.
    QCOMPARE(input.left(answer.size()).toHex(' '), answer.toHex(' '));
    // The write's reply comes before the report that answers it.
    QCOMPARE(m_host->log.at(before).value("op").toString(), QString("reply"));
    QCOMPARE(m_host->log.at(before + 1).value("op").toString(), QString("hid_input"));
}

void TestDevsimBus::settingsSequence()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    auto command = [&](const char *hex) {
        write(*m_host, "k5/hid0", frame(hex), &in);
        // Byte 7 of the answer holds the value or status. -1 marks a missing or too-short answer,
        // which no expected value matches.
        return in.size() > 7 ? int(quint8(in.at(7))) : -1;
    };
    QCOMPARE(command("aabbcc 20 96 01 00 08"), 0); // tiling
    // Reading the mode back gives 8, the value just set.
    QCOMPARE(command("aabbcc 20 b0 00 00"), 8);
    QCOMPARE(command("aabbcc 20 a2 01 00 02"), 0); // mirrored and rotated
    QCOMPARE(command("aabbcc 20 a4 00 00"), 2);

    // Saving a preset keeps the view; going to it brings the view back.
    auto uvc = [&](const char *ctrl, int value) {
        // UVC controls are set through requests on the video node, not through HID reports.
        return m_host->request({{"op", "uvc_set"}, {"node", "k5/video0"}, {"ctrl", ctrl}, {"value", value}}).value("ok").toBool();
    };
    QVERIFY(uvc("pan_absolute", 7200));
    QVERIFY(uvc("zoom_absolute", 250));
    // Saving with payload 1 fills presets[1], which the state check below reads.
    QCOMPARE(command("aabbcc 20 9c 01 00 01"), 0);
    QVERIFY(uvc("pan_absolute", 0));
    QVERIFY(uvc("zoom_absolute", 100));
    QCOMPARE(command("aabbcc 20 9e 01 00 01"), 0);
    QCOMPARE(m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", "pan_absolute"}}).value("value").toInt(), 7200);
    QCOMPARE(m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", "zoom_absolute"}}).value("value").toInt(), 250);

    // The control client reads the emulator's internal state, which the host's HID view cannot
    // show directly.
    const QJsonObject state = m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject();
    QCOMPARE(state.value("eptz_mode").toInt(), 8);
    QCOMPARE(state.value("mirrored").toBool(), true);
    QCOMPARE(state.value("rotated").toBool(), true);
    QCOMPARE(state.value("presets").toArray().at(1).toObject().value("pan").toInt(), 7200);

    // Live values set by a script reach the camera's answers.
    QVERIFY(m_control->request({{"op", "set"}, {"id", "k5"}, {"settings", QJsonObject{{"people_count", 70000}, {"faces_in_fence", 3}}}})
                .value("ok").toBool());
    write(*m_host, "k5/hid0", frame("aabbcc 31 08 00 00"), &in);
    // 70000 is 0x011170, sent little-endian as 70 11 01 00. The people count is wider than one
    // byte, unlike faces_in_fence.
    QCOMPARE(in.mid(7, 4).toHex(), QByteArray("70110100"));
    QCOMPARE(command("aabbcc 20 24 00 00"), 3);
}

void TestDevsimBus::restartKeepsIdentityAndValue()
{
    // The welcome descriptor is kept to check that the restarted device announces itself
    // identically.
    const QJsonObject before = m_host->welcome.value("devices").toArray().at(0).toObject();
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    // Write-only max zoom: no acknowledgement, the camera restarts.
    const QJsonObject reply = write(*m_host, "k5/hid0", frame("aabbcc 20 ab 01 00 06"), &in, 100);
    QVERIFY(reply.value("ok").toBool());
    QVERIFY(in.isEmpty());
    const auto detach = m_host->event("detach");
    QVERIFY(detach);
    QCOMPARE(detach->value("id").toString(), QString("k5"));
    // Its nodes were closed with the detach.
    QCOMPARE(write(*m_host, "k5/hid0", frame("aabbcc 20 ad 00 00")).value("error").toString(), QString("node not open"));
    const auto attach = m_host->event("attach");
    QVERIFY(attach);
    QCOMPARE(attach->value("device").toObject(), before);

    QVERIFY(openNode(*m_host, "k5/hid0"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 ad 00 00"), &in);
    // The 6 written before the restart is read back afterwards, and the UVC zoom range now ends at
    // 600.
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 af 01 00 06"));
    const QJsonObject zoom = m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", "zoom_absolute"}});
    QCOMPARE(zoom.value("max").toInt(), 600);

    // Each write-only setter restarts with its value kept.
    const struct {
        const char *write;
        const char *read;
        int value;
    } setters[] = {{"aabbcc 20 16 01 00 00", "aabbcc 20 17 00 00", 0},
                   {"aabbcc 20 e6 01 00 01", "aabbcc 20 e8 00 00", 1},
                   {"aabbcc 31 06 01 00 05", "aabbcc 31 04 00 00", 5}};
    // Each pass waits for the detach and the attach, reopens the node because the restart closed
    // it, then reads the value through its getter.
    for (const auto &s : setters) {
        write(*m_host, "k5/hid0", frame(s.write));
        QVERIFY2(m_host->event("detach"), s.write);
        QVERIFY2(m_host->event("attach"), s.write);
        QVERIFY(openNode(*m_host, "k5/hid0"));
        write(*m_host, "k5/hid0", frame(s.read), &in);
        QCOMPARE(in.size() > 7 ? int(quint8(in.at(7))) : -1, s.value);
    }
    // One restart for max zoom plus one per setter gives 4.
    QCOMPARE(m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("restarts").toInt(), 4);
}

void TestDevsimBus::ucProfileRestartRule()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    // Profile 1 -> 2 with automatic update off: the camera restarts without an answer.
    write(*m_host, "k5/hid0", frame("aabbcc 20 e0 01 00 02"), &in, 100);
    QVERIFY(in.isEmpty());
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));
    QVERIFY(openNode(*m_host, "k5/hid0"));
    // 2 -> 1 needs no restart: acknowledged.
    write(*m_host, "k5/hid0", frame("aabbcc 20 e0 01 00 01"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 e1 01 00 00"));
    // Turn automatic update on (restarts), then 1 -> 2 is acknowledged without a restart.
    write(*m_host, "k5/hid0", frame("aabbcc 20 e6 01 00 01"));
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));
    QVERIFY(openNode(*m_host, "k5/hid0"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 e0 01 00 02"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 e1 01 00 00"));
    // Anything to or from profile 3 restarts.
    write(*m_host, "k5/hid0", frame("aabbcc 20 e0 01 00 03"), &in, 100);
    QVERIFY(in.isEmpty());
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));
    // The new profile survives the restart, as the state read after the attach shows.
    QCOMPARE(m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("uc_profile").toInt(), 3);
}

void TestDevsimBus::faults()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    // Every fault here targets k5 and reports success through ok.
    auto fault = [&](QJsonObject f) {
        f.insert("op", "fault");
        f.insert("id", "k5");
        return m_control->request(f).value("ok").toBool();
    };

    // drop_ack: the next acknowledgement is lost, the one after arrives.
    QVERIFY(fault({{"kind", "drop_ack"}, {"count", 1}}));
    // The lost answer gets only 150 ms to appear. The repeated request then receives the normal
    // answer, so the count of 1 has been used up.
    write(*m_host, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in, 150);
    QVERIFY(in.isEmpty());
    write(*m_host, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in);
    QCOMPARE(in.left(5).toHex(' '), QByteArray("aa bb cc 20 b1"));

    // nack: the factory reset answers an error code and nothing happens.
    write(*m_host, "k5/hid0", frame("aabbcc 20 96 01 00 00"), &in); // mode 0
    QVERIFY(fault({{"kind", "nack"}, {"count", 1}, {"code", 5}}));
    write(*m_host, "k5/hid0", frame("aabbcc 20 a0 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 a1 01 00 05"));
    // A refused reset causes no restart, which 150 ms without a detach shows.
    QVERIFY(!m_host->event("detach", 150));
    // Then the reset goes through: acknowledged, restart, factory values back.
    write(*m_host, "k5/hid0", frame("aabbcc 20 a0 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 a1 01 00 00"));
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));
    const QJsonObject state = m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject();
    QCOMPARE(state.value("eptz_mode").toInt(), 1);
    QCOMPARE(state.value("factory_resets").toInt(), 1);

    // refuse_open: one open refused, the next one works.
    QVERIFY(fault({{"kind", "refuse_open"}, {"count", 1}}));
    const QJsonObject refused = m_host->request({{"op", "hid_open"}, {"node", "k5/hid0"}});
    QCOMPARE(refused.value("ok").toBool(), false);
    QCOMPARE(refused.value("error").toString(), QString("open refused"));
    // The count of 1 is used up, so the next open succeeds.
    QVERIFY(openNode(*m_host, "k5/hid0"));

    // disconnect_after: after two reports (the write and its answer) the device drops off,
    // and comes back when asked to.
    QVERIFY(fault({{"kind", "disconnect_after"}, {"reports", 2}, {"reattach_ms", 100}}));
    const QJsonObject reply = write(*m_host, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in);
    QVERIFY(reply.value("ok").toBool());
    // The answer is still delivered before the drop, since it is the second of the two reports.
    QCOMPARE(in.left(5).toHex(' '), QByteArray("aa bb cc 20 b1"));
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));

    QCOMPARE(m_control->request({{"op", "fault"}, {"id", "k5"}, {"kind", "melt"}}).value("error").toString(),
             QString("unknown fault"));
    // disconnect_after without a reports count is refused.
    QCOMPARE(m_control->request({{"op", "fault"}, {"id", "k5"}, {"kind", "disconnect_after"}}).value("ok").toBool(), false);
}

void TestDevsimBus::inputOnlyToOpeners()
{
    // A second host client that never opens k5/hid0 must not receive that node's input reports.
    BusClient other;
    QVERIFY(other.connectTo(m_emu->socketPath, "host"));
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    write(*m_host, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in);
    QVERIFY(!in.isEmpty());
    // 100 ms gives any stray report time to arrive before the log is checked.
    other.drain(100);
    for (const QJsonObject &m : other.log)
        QVERIFY(m.value("op") != "hid_input");
    // Both open it: both see the answer to either's write.
    QVERIFY(openNode(other, "k5/hid0"));
    write(other, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in);
    QVERIFY(!in.isEmpty());
    // The first client still holds its own open, so it receives the answer to the other client's
    // write.
    QVERIFY(m_host->event("hid_input"));
    // Two opens need two closes.
    QVERIFY(openNode(other, "k5/hid0"));
    QVERIFY(other.request({{"op", "hid_close"}, {"node", "k5/hid0"}}).value("ok").toBool());
    // After one of two closes, the node is still open for this client.
    QVERIFY(write(other, "k5/hid0", frame("aabbcc 20 b0 00 00")).value("ok").toBool());
    QVERIFY(other.request({{"op", "hid_close"}, {"node", "k5/hid0"}}).value("ok").toBool());
    QCOMPARE(write(other, "k5/hid0", frame("aabbcc 20 b0 00 00")).value("error").toString(), QString("node not open"));
}

void TestDevsimBus::requestErrors()
{
    // Returns "ok" on success and the error text otherwise, so success and each failure compare as
    // a single string.
    auto error = [](BusClient &c, const QJsonObject &req) {
        const QJsonObject r = c.request(req);
        return r.value("ok").toBool() ? QString("ok") : r.value("error").toString();
    };
    QCOMPARE(error(*m_host, {{"op", "frobnicate"}}), QString("unknown op"));
    // Device management is reserved for the control role; a host gets an error, not a silent drop.
    QCOMPARE(error(*m_host, {{"op", "unplug"}, {"id", "k5"}}), QString("control role only"));
    QCOMPARE(error(*m_host, {{"op", "hid_open"}, {"node", "k5/video0"}}), QString("node is not hid"));
    QCOMPARE(error(*m_host, {{"op", "hid_open"}, {"node", "k9/hid0"}}), QString("no such node"));
    QCOMPARE(error(*m_host, {{"op", "hid_open"}, {"node", "k5"}}), QString("bad node"));
    // rec is in recovery mode and has no video node, so the UVC request fails at the node lookup.
    QCOMPARE(error(*m_host, {{"op", "uvc_query"}, {"node", "rec/video0"}, {"ctrl", "brightness"}}), QString("no such node"));
    QVERIFY(openNode(*m_host, "k5/hid0"));
    // "!!" is not valid base64. An empty data field is rejected with its own error.
    QCOMPARE(error(*m_host, {{"op", "hid_write"}, {"node", "k5/hid0"}, {"data", "!!"}}), QString("bad data"));
    QCOMPARE(error(*m_host, {{"op", "hid_write"}, {"node", "k5/hid0"}, {"data", ""}}), QString("empty report"));
    // No camera in this scene is in DFU mode, so the download is refused, while dfu_list still
    // succeeds with an array.
    QCOMPARE(error(*m_host, {{"op", "dfu_download"}, {"vid", "3f5b"}, {"pid", "4061"}}), QString("no such device in DFU mode"));
    const QJsonObject list = m_host->request({{"op", "dfu_list"}});
    QVERIFY(list.value("ok").toBool());
    QVERIFY(list.value("devices").isArray());

    BusClient silent;
    // An empty role skips the hello, and the request that follows is refused.
    QVERIFY(silent.connectTo(m_emu->socketPath, QString()));
    QCOMPARE(error(silent, {{"op", "dfu_list"}}), QString("hello first"));
}

void TestDevsimBus::uvcControls()
{
    // Each listed control must answer with a numeric value, min, max, step and default, with the
    // value lying within min..max.
    const char *names[] = {"brightness", "contrast", "hue", "saturation", "sharpness", "gamma",
                           "white_balance_temperature", "white_balance_automatic", "backlight_compensation",
                           "power_line_frequency", "zoom_absolute", "pan_absolute", "tilt_absolute"};
    for (const char *name : names) {
        const QJsonObject q = m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", name}});
        QVERIFY2(q.value("ok").toBool(), name);
        for (const char *key : {"value", "min", "max", "step", "default"})
            QVERIFY2(q.value(key).isDouble(), name);
        QVERIFY(q.value("min").toInt() <= q.value("value").toInt() && q.value("value").toInt() <= q.value("max").toInt());
    }
    auto set = [&](const char *ctrl, int value) {
        const QJsonObject r = m_host->request({{"op", "uvc_set"}, {"node", "k5/video0"}, {"ctrl", ctrl}, {"value", value}});
        return r.value("ok").toBool() ? QString("ok") : r.value("error").toString();
    };
    auto get = [&](const char *ctrl) {
        return m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", ctrl}}).value("value").toInt();
    };
    // 300 lies outside brightness's range. Exposure and focus are not offered at all.
    QCOMPARE(set("brightness", 300), QString("value out of range"));
    QCOMPARE(set("exposure_absolute", 1), QString("unsupported control"));
    QCOMPARE(m_host->request({{"op", "uvc_query"}, {"node", "k5/video0"}, {"ctrl", "focus"}}).value("error").toString(),
             QString("unsupported control"));
    // The manual temperature is inactive while white balance is automatic.
    QCOMPARE(set("white_balance_temperature", 5000), QString("control inactive: automatic white balance is on"));
    QCOMPARE(set("white_balance_automatic", 0), QString("ok"));
    QCOMPARE(set("white_balance_temperature", 5004), QString("ok"));
    QCOMPARE(get("white_balance_temperature"), 5000); // rounded to the step of 10
    QCOMPARE(set("pan_absolute", 3000), QString("ok"));
    // 3000 comes back as 3600, so pan values are snapped rather than stored as given.
    QCOMPARE(get("pan_absolute"), 3600);
    QCOMPARE(set("hue", -180), QString("ok"));
    // Negative values are kept where a control's range allows them, as hue's does.
    QCOMPARE(get("hue"), -180);
}

void TestDevsimBus::controlPlugUnplug()
{
    const QJsonObject entry{{"model", "camera"}, {"id", "cam9"}, {"pid", "4068"}, {"serial", "LK4Z0009"},
                           {"controller", "pci-0000:00:14.0"}, {"port_chain", "7.1"}, {"speed", 480}};
    QVERIFY(m_control->request({{"op", "plug"}, {"device", entry}}).value("ok").toBool());
    auto attach = m_host->event("attach");
    QVERIFY(attach);
    const QJsonObject desc = attach->value("device").toObject();
    QCOMPARE(desc.value("id").toString(), QString("cam9"));
    QCOMPARE(desc.value("serial").toString(), QString("LK4Z0009"));
    QCOMPARE(desc.value("port_chain").toString(), QString("7.1"));
    QCOMPARE(desc.value("product").toString(), QString("Zorvi Lumo K4 Camera"));
    // The control client sees events too.
    QVERIFY(m_control->event("attach"));

    // Plugging the same id again while it is attached is refused.
    QCOMPARE(m_control->request({{"op", "plug"}, {"device", entry}}).value("ok").toBool(), false);
    // The brightness of 42 set here is used below to tell a restored device from a factory-new
    // one.
    QVERIFY(m_host->request({{"op", "uvc_set"}, {"node", "cam9/video0"}, {"ctrl", "brightness"}, {"value", 42}})
                .value("ok").toBool());

    QVERIFY(m_control->request({{"op", "unplug"}, {"id", "cam9"}}).value("ok").toBool());
    QCOMPARE(m_host->event("detach")->value("id").toString(), QString("cam9"));
    // A second unplug fails, and state shows the device as detached but still known.
    QCOMPARE(m_control->request({{"op", "unplug"}, {"id", "cam9"}}).value("ok").toBool(), false);
    QCOMPARE(m_control->request({{"op", "state"}, {"id", "cam9"}}).value("attached").toBool(), false);

    // A bare id plugs the same device back with its state.
    QVERIFY(m_control->request({{"op", "plug"}, {"id", "cam9"}}).value("ok").toBool());
    attach = m_host->event("attach");
    QVERIFY(attach);
    QCOMPARE(attach->value("device").toObject(), desc);
    QCOMPARE(m_host->request({{"op", "uvc_query"}, {"node", "cam9/video0"}, {"ctrl", "brightness"}}).value("value").toInt(), 42);

    // A full description replaces a detached device: factory-new state.
    QVERIFY(m_control->request({{"op", "unplug"}, {"id", "cam9"}}).value("ok").toBool());
    QVERIFY(m_control->request({{"op", "plug"}, {"device", entry}}).value("ok").toBool());
    // 128 is a fresh device's brightness, unlike the 42 set earlier.
    QCOMPARE(m_host->request({{"op", "uvc_query"}, {"node", "cam9/video0"}, {"ctrl", "brightness"}}).value("value").toInt(), 128);

    QCOMPARE(m_control->request({{"op", "plug"}, {"id", "ghost"}}).value("error").toString(), QString("unknown device ghost"));
    // An unknown model is refused at plug time, whereas a scene file entry with one is only
    // skipped.
    const QJsonObject bad = m_control->request({{"op", "plug"}, {"device", QJsonObject{{"model", "toaster"}, {"id", "t"}, {"pid", "4074"}}}});
    QCOMPARE(bad.value("ok").toBool(), false);
    QVERIFY(bad.value("error").toString().contains("unknown model"));

    const QJsonArray all = m_control->request({{"op", "devices"}}).value("devices").toArray();
    // The three scene cameras plus cam9; the nope entry never became a device.
    QCOMPARE(all.size(), 4);
    // Tracing can be switched on at run time by the control client, not only with --trace.
    QVERIFY(m_control->request({{"op", "trace"}, {"on", true}}).value("ok").toBool());
}

void TestDevsimBus::sceneTimelineRuns()
{
    // The shared emulator is stopped so this test owns the only one. QTest's own cleanup
    // afterwards finds nothing left to reset.
    cleanup();
    // The steps must come after the host has connected: stretched (time factor 5, the first
    // step 3 s after the bus opens) so that a slow start on a loaded machine still connects first.
    const QByteArray scene = R"({
      "devices": [
        {"model": "camera", "id": "a", "pid": "4068", "serial": "A1", "port_chain": "1"},
        {"model": "camera", "id": "late", "pid": "407b", "serial": "L1", "port_chain": "2", "plugged": false}
      ],
      "timeline": [
        {"t": 600, "op": "plug", "id": "late"},
        {"t": 700, "op": "fault", "id": "late", "kind": "drop_ack", "count": 2},
        {"t": 800, "op": "unplug", "id": "a"}
      ]
    })";
    Emulator emu;
    // With factor 5 the steps fall at 3000, 3500 and 4000 ms: 600, 700 and 800 each times 5.
    QVERIFY(emu.start(scene, {}, "5"));
    BusClient host;
    QVERIFY(host.connectTo(emu.socketPath, "host"));
    BusClient control;
    QVERIFY(control.connectTo(emu.socketPath, "control"));
    // late starts unplugged, so only a is in the welcome.
    QCOMPARE(host.welcome.value("devices").toArray().size(), 1);

    // 30 s allows for the stretched timeline on a slow machine.
    const auto attach = host.event("attach", 30000);
    QVERIFY(attach);
    QCOMPARE(attach->value("device").toObject().value("id").toString(), QString("late"));
    const auto detach = host.event("detach", 30000);
    QVERIFY(detach);
    QCOMPARE(detach->value("id").toString(), QString("a"));
    const QJsonObject state = control.request({{"op", "state"}, {"id", "late"}}).value("state").toObject();
    // The drop_ack count of 2 from the timeline is untouched because nothing has been written to
    // late.
    QCOMPARE(state.value("pending_drop_ack").toInt(), 2);
}

void TestDevsimBus::exitWhenIdle()
{
    // --exit-when-idle needs its own emulator, and the shared host client would otherwise keep it
    // alive.
    cleanup();
    Emulator emu;
    QVERIFY(emu.start(kScene, {"--exit-when-idle"}));
    {
        // Control clients do not keep it alive, nor does their leaving end it.
        BusClient control;
        QVERIFY(control.connectTo(emu.socketPath, "control"));
    }
    // 200 ms without an exit shows that the control client's leaving did not end the process.
    QVERIFY(!emu.process.waitForFinished(200));
    {
        BusClient a;
        BusClient b;
        QVERIFY(a.connectTo(emu.socketPath, "host"));
        QVERIFY(b.connectTo(emu.socketPath, "host"));
        a.socket().disconnectFromServer();
        QVERIFY(!emu.process.waitForFinished(200)); // b is still there
    }
    // Leaving the block destroys b, the last host, so the process must then exit on its own with
    // code 0.
    QVERIFY(emu.process.waitForFinished(30000));
    QCOMPARE(emu.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(emu.process.exitCode(), 0);
}

void TestDevsimBus::endlessLineIsCut()
{
    BusClient greedy;
    QVERIFY(greedy.connectTo(m_emu->socketPath, "host"));
    // Twenty chunks of 1 MiB with no newline form one endless line. The loop stops early once the
    // emulator drops the connection.
    const QByteArray chunk(1024 * 1024, 'x');
    for (int i = 0; i < 20 && greedy.socket().state() == QLocalSocket::ConnectedState; ++i) {
        greedy.socket().write(chunk);
        greedy.socket().waitForBytesWritten(2000);
    }
    // A starved emulator reads the flood slowly before it cuts the line: a generous bound.
    QVERIFY(greedy.socket().state() != QLocalSocket::ConnectedState || greedy.socket().waitForDisconnected(30000));
    // The others are served as before.
    QVERIFY(m_host->request({{"op", "dfu_list"}}).value("ok").toBool());
}

void TestDevsimBus::traceLogsBothDirections()
{
    // The trace goes to stderr, which is read after stop so the whole output is there.
    cleanup();
    Emulator emu;
    QVERIFY(emu.start(kScene, {"--trace"}));
    BusClient host;
    QVERIFY(host.connectTo(emu.socketPath, "host"));
    QVERIFY(openNode(host, "k5/hid0"));
    QByteArray in;
    write(host, "k5/hid0", frame("aabbcc 20 b0 00 00"), &in);
    QVERIFY(!in.isEmpty());
    emu.stop();
    const QByteArray log = emu.process.readAllStandardError();
    // "->" marks the report written to the node and "<-" the answer sent back.
    QVERIFY2(log.contains("-> k5/hid0 aa bb cc 20 b0 00 00"), log.constData());
    QVERIFY2(log.contains("<- k5/hid0 aa bb cc 20 b1 01 00 01"), log.constData());
}

int TestDevsimBus::upload(const QString &node, const QByteArray &image, int checksumDelta)
{
    QByteArray in;
    // The start report carries the image size in bytes 7 to 10, high byte first: 1021 bytes gives
    // 00 00 03 fd.
    QByteArray start = frame("aabbcc 22 00 04 00");
    const quint32 size = quint32(image.size());
    for (int i = 0; i < 4; ++i)
        start[7 + i] = char((size >> (24 - 8 * i)) & 0xFF);
    write(*m_host, node, start, &in);
    // Anything other than a status 0 acknowledgement of the start returns -2 before any data is
    // sent.
    if (in.left(8) != QByteArray::fromHex("aabbcc2201010000").left(8))
        return -2;
    quint8 sum = 0;
    // Data goes in 512-byte reports: a two-byte header and up to 510 image bytes, padded with
    // zeros. 1021 bytes take three reports of 510, 510 and 1. The checksum is the byte sum modulo
    // 256 of the image bytes only.
    for (qsizetype off = 0; off < image.size(); off += 510) {
        QByteArray report = QByteArray::fromHex("bb00") + image.mid(off, 510);
        report.append(QByteArray(512 - report.size(), '\0'));
        for (char c : image.mid(off, 510))
            sum = quint8(sum + quint8(c));
        // Data reports get no answer; only the write's reply is checked, and -3 is returned when
        // it fails.
        if (!write(*m_host, node, report).value("ok").toBool())
            return -3;
    }
    QByteArray confirm = frame("aabbcc 22 02 01 00");
    // A nonzero checksumDelta makes the checksum wrong on purpose; firmwareFailures expects status
    // 1 for it.
    confirm[7] = char(quint8(sum + checksumDelta));
    write(*m_host, node, confirm, &in);
    // Returns the status from byte 7 of the confirm's answer, or -1 when none arrives within 3 s.
    return in.startsWith(QByteArray::fromHex("aabbcc2203")) ? int(quint8(in.at(7))) : -1;
}

void TestDevsimBus::firmwareUpdate()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    // 1021 is not a multiple of 510, so the last data report is almost all padding.
    QByteArray image(1021, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + 3);
    QCOMPARE(upload("k5/hid0", image), 0);
    QJsonObject fw = m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("fw_update").toObject();
    QCOMPARE(fw.value("received").toInt(), 1021); // the padding of the last block is not image
    QCOMPARE(fw.value("phase").toString(), QString("installing"));

    // Progress 0, 10, ... 100 arrives unasked, then the camera restarts into the new firmware.
    QList<int> progress;
    // Takes progress reports in order until 100. Each take waits up to 3 s, and other input
    // reports stay queued.
    while (progress.isEmpty() || progress.last() < 100) {
        const auto in = m_host->take([](const QJsonObject &m) {
            return m.value("op") == "hid_input" && data(m).startsWith(QByteArray::fromHex("aabbcc2204"));
        });
        QVERIFY(in);
        progress << int(qint8(data(*in).at(7)));
    }
    QCOMPARE(progress, (QList<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    QVERIFY(m_host->event("detach"));
    QVERIFY(m_host->event("attach"));
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    write(*m_host, "k5/hid0", frame("aabbcc 20 14 00 00"), &in);
    // After the install, the version answer reports the new firmware.
    QCOMPARE(in.mid(7, 6), QByteArray("1.3.1\0", 6));
}

void TestDevsimBus::firmwareFailures()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    const QByteArray image(600, '\x11');
    QByteArray in;
    // Confirm without a transfer, a start without size, a wrong checksum, an injected CRC error.
    write(*m_host, "k5/hid0", frame("aabbcc 22 02 01 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 22 03 01 00 01"));
    write(*m_host, "k5/hid0", frame("aabbcc 22 00 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 22 01 01 00 01"));
    // A refused upload leaves no transfer open, so the next one can start.
    QCOMPARE(upload("k5/hid0", image, 1), 1);
    QVERIFY(m_control->request({{"op", "fault"}, {"id", "k5"}, {"kind", "corrupt_crc"}}).value("ok").toBool());
    // corrupt_crc fails the next upload even though its checksum is correct.
    QCOMPARE(upload("k5/hid0", image), 1);

    // Install that stalls: progress stops at 30 and the camera stays installing.
    QVERIFY(m_control->request({{"op", "fault"}, {"id", "k5"}, {"kind", "stall_progress"}, {"at", 30}}).value("ok").toBool());
    QCOMPARE(upload("k5/hid0", image), 0);
    // Polls the state until progress reaches 30. After 20 s it gives up and leaves the comparison
    // below to fail.
    QDeadlineTimer deadline(20000);
    while (m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("fw_update").toObject()
               .value("progress").toInt() < 30 && !deadline.hasExpired())
        QThread::msleep(20);
    // 300 ms more would catch any report past 30, which the stall must prevent.
    m_host->drain(300);
    QList<int> progress;
    // The whole log is scanned, not the queue. The earlier refused uploads produced no progress
    // reports, so only this install's reports appear.
    for (const QJsonObject &m : m_host->log)
        if (m.value("op") == "hid_input" && data(m).startsWith(QByteArray::fromHex("aabbcc2204")))
            progress << int(data(m).at(7));
    QCOMPARE(progress, (QList<int>{0, 10, 20, 30}));
    const QJsonObject fw = m_control->request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("fw_update").toObject();
    QCOMPARE(fw.value("phase").toString(), QString("installing"));
    QCOMPARE(fw.value("progress").toInt(), 30);
    // updates stays 0 because no install has finished.
    QCOMPARE(fw.value("updates").toInt(), 0);
    // A second start while installing is refused.
    write(*m_host, "k5/hid0", frame("aabbcc 22 00 04 00 00000100"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 22 01 01 00 01"));
}

void TestDevsimBus::recoveryCameraUpdate()
{
    // rec starts in recovery mode with a HID node only.
    QVERIFY(openNode(*m_host, "rec/hid0"));
    QCOMPARE(upload("rec/hid0", QByteArray(2000, '\x42')), 0);
    // 5 s for the detach, which follows the install.
    const auto detach = m_host->event("detach", 5000);
    QVERIFY(detach);
    QCOMPARE(detach->value("id").toString(), QString("rec"));
    const auto attach = m_host->event("attach");
    QVERIFY(attach);
    // Out of recovery: the product's own PID, video back, same serial and place.
    const QJsonObject d = attach->value("device").toObject();
    QCOMPARE(d.value("pid").toString(), QString("4068"));
    QCOMPARE(d.value("serial").toString(), QString("LK4R0001"));
    QCOMPARE(d.value("port_chain").toString(), QString("5"));
    QCOMPARE(d.value("interfaces").toArray().size(), 2);
    QVERIFY(openNode(*m_host, "rec/hid0"));
    QByteArray in;
    write(*m_host, "rec/hid0", frame("aabbcc 20 b0 00 00"), &in);
    // The ePTZ answer that recovery mode withheld in camera_data now arrives.
    QCOMPARE(in.left(5).toHex(' '), QByteArray("aa bb cc 20 b1"));
}

void TestDevsimBus::presetSnapshotDownload()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    // Byte 5 holds the name length and the name starts at byte 7. The 33-byte names fit in the
    // 64-byte frame, and replace keeps the frame's size.
    auto fileName = [](const QByteArray &name) {
        QByteArray f = frame("aabbcc 26 02 00 00");
        f[5] = char(name.size());
        f.replace(7, name.size(), name);
        return f;
    };
    QByteArray in;
    // No snapshot before the preset is saved; no such preset at all.
    write(*m_host, "k5/hid0", fileName("/mnt/app/thumb/thumb_preset_1.jpg"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 26 03 01 00 01"));
    write(*m_host, "k5/hid0", fileName("/mnt/app/thumb/thumb_preset_3.jpg"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 26 03 01 00 01"));

    // Saves preset 1, after which its snapshot exists.
    write(*m_host, "k5/hid0", frame("aabbcc 20 9c 01 00 01"), &in);
    write(*m_host, "k5/hid0", fileName("/mnt/app/thumb/thumb_preset_1.jpg"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 26 03 05 00 00"));
    // Status 0 is at byte 7, and the file size is in bytes 8 to 11, high byte first.
    const quint32 size = quint32(quint8(in.at(8))) << 24 | quint32(quint8(in.at(9))) << 16
        | quint32(quint8(in.at(10))) << 8 | quint8(in.at(11));
    // The file is larger than one report's 510 bytes, so the transfer spans several reports.
    QVERIFY(size > 510);
    // A second request while the file is on its way.
    write(*m_host, "k5/hid0", fileName("/mnt/app/thumb/thumb_preset_1.jpg"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 26 03 01 00 02"));

    QByteArray file;
    // Each report is 512 bytes with a bb02 header. Only the bytes still owed are kept, so the last
    // report's padding is dropped.
    while (file.size() < qsizetype(size)) {
        const auto r = m_host->take([](const QJsonObject &m) { return m.value("op") == "hid_input"; });
        QVERIFY(r);
        const QByteArray report = data(*r);
        QCOMPARE(report.size(), 512);
        QVERIFY(report.startsWith(QByteArray::fromHex("bb02")));
        file += report.mid(2, qMin<qsizetype>(510, size - file.size()));
    }
    QVERIFY(file.startsWith(QByteArray::fromHex("ffd8")));
    QVERIFY(file.endsWith(QByteArray::fromHex("ffd9")));
    QVERIFY(!m_host->event("hid_input", 100)); // nothing after the file
}

void TestDevsimBus::fenceAndFaces()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    // The fence setters are written without an answer.
    const char *setters[] = {"aabbcc 20 76 01 00 04",
                             "aabbcc 20 60 09 00 00 0000a8c2 0000e242", // 0: (-84, 113)
                             "aabbcc 20 60 09 00 01 00007442 0000e242", // 1: (61, 113)
                             "aabbcc 20 60 09 00 02 00007442 0000f143", // 2: (61, 482)
                             "aabbcc 20 60 09 00 03 0000a8c2 0000f143", // 3: (-84, 482)
                             "aabbcc 20 5c 01 00 01", "aabbcc 20 58 01 00 01"};
    for (const char *hex : setters) {
        // 50 ms is enough to show that no answer comes.
        write(*m_host, "k5/hid0", frame(hex), &in, 50);
        QVERIFY2(in.isEmpty(), hex);
    }
    write(*m_host, "k5/hid0", frame("aabbcc 20 5e 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 5f 01 00 01"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 78 00 00"), &in);
    // The number of stored points reads back as 4.
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 79 01 00 04"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 30 00 00"), &in);
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 31 01 00 01"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 62 00 00"), &in);
    // 36 bytes (0x24 at byte 5): four 9-byte records, each an index byte and two little-endian
    // floats, matching what was written.
    QCOMPARE(in.left(7 + 36).toHex(), QByteArray("aabbcc20632400"
                                                  "000000a8c20000e242"
                                                  "01000074420000e242"
                                                  "02000074420000f143"
                                                  "030000a8c20000f143"));

    // Faces with explicit inside flags. The first also carries position, size and offsets; the
    // last two carry only the flag.
    const QJsonArray faces{QJsonObject{{"inside", true}, {"x", 3840}, {"y", 100}, {"w", 200}, {"h", 300}, {"ox", 50.0}, {"oy", -20.0}},
                           QJsonObject{{"inside", false}, {"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}},
                           QJsonObject{{"inside", true}}, QJsonObject{{"inside", true}}};
    QVERIFY(m_control->request({{"op", "set"}, {"id", "k5"}, {"settings", QJsonObject{{"faces", faces}}}}).value("ok").toBool());
    write(*m_host, "k5/hid0", frame("aabbcc 20 6c 00 00"), &in);
    // The face count is 4.
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 20 6d 01 00 04"));
    write(*m_host, "k5/hid0", frame("aabbcc 20 6e 01 00 00"), &in);
    QCOMPARE(int(quint8(in.at(5))), 54); // three records
    // One 18-byte record: index 0, inside 1, then x, y, w and h as little-endian 16-bit values
    // (3840 is 00 0f, 100 is 64 00), then ox and oy as little-endian floats (50.0 and -20.0).
    QCOMPARE(in.mid(7, 18).toHex(' '), QByteArray("00 01 00 0f 64 00 c8 00 2c 01 00 00 48 42 00 00 a0 c1"));
    // Asking from index 3 returns the one remaining record, which starts with index 3 and inside
    // 1.
    write(*m_host, "k5/hid0", frame("aabbcc 20 6e 01 00 03"), &in);
    QCOMPARE(int(quint8(in.at(5))), 18);
    QCOMPARE(in.mid(7, 2).toHex(' '), QByteArray("03 01"));
    // The counts follow the faces.
    write(*m_host, "k5/hid0", frame("aabbcc 20 24 00 00"), &in);
    // Three faces have inside set, and all four count as people.
    QCOMPARE(int(quint8(in.at(7))), 3);
    write(*m_host, "k5/hid0", frame("aabbcc 31 08 00 00"), &in);
    QCOMPARE(in.mid(7, 4).toHex(), QByteArray("04000000"));
}

void TestDevsimBus::facesInsideTheStoredFence()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QByteArray in;
    // Faces without an "inside" flag are placed by the camera against its stored polygon.
    const QJsonArray faces{QJsonObject{{"ox", 0.0}, {"oy", 200.0}}, QJsonObject{{"ox", -100.0}, {"oy", 200.0}},
                           QJsonObject{{"ox", 60.0}, {"oy", 481.0}}, QJsonObject{{"ox", 0.0}, {"oy", 500.0}}};
    QVERIFY(m_control->request({{"op", "set"}, {"id", "k5"}, {"settings", QJsonObject{{"faces", faces}}}}).value("ok").toBool());
    write(*m_host, "k5/hid0", frame("aabbcc 20 24 00 00"), &in);
    QCOMPARE(int(quint8(in.at(7))), 0); // no fence stored yet
    const char *fence[] = {"aabbcc 20 76 01 00 04",
                           "aabbcc 20 60 09 00 00 0000a8c2 0000e242", // (-84, 113)
                           "aabbcc 20 60 09 00 01 00007442 0000e242", // (61, 113)
                           "aabbcc 20 60 09 00 02 00007442 0000f143", // (61, 482)
                           "aabbcc 20 60 09 00 03 0000a8c2 0000f143"}; // (-84, 482)
    // The setters have no answer, so each wait is only 20 ms.
    for (const char *hex : fence)
        write(*m_host, "k5/hid0", frame(hex), &in, 20);
    write(*m_host, "k5/hid0", frame("aabbcc 20 24 00 00"), &in);
    // Against x -84..61 and y 113..482, (0, 200) and (60, 481) lie inside while (-100, 200) and
    // (0, 500) lie outside, giving 2.
    QCOMPARE(int(quint8(in.at(7))), 2);
    write(*m_host, "k5/hid0", frame("aabbcc 20 6e 01 00 00"), &in);
    // Byte 8 of each 18-byte record is its inside flag: faces 0, 1 and 2 give 1, 0 and 1.
    QCOMPARE(QByteArray() + in.at(8) + in.at(8 + 18) + in.at(8 + 36), QByteArray::fromHex("010001"));
    write(*m_host, "k5/hid0", frame("aabbcc 31 08 00 00"), &in);
    QCOMPARE(in.mid(7, 4).toHex(), QByteArray("04000000"));
}

void TestDevsimBus::fencingSceneFacesMove()
{
    Emulator emu;
    // A named built-in scene instead of a file, run by a second emulator beside the shared one.
    QVERIFY(emu.start({}, {"--scene", "fencing"}, "0.05")); // a new set of faces every 200 ms
    BusClient host;
    QVERIFY(host.connectTo(emu.socketPath, "host"));
    QVERIFY(openNode(host, "k5/hid0"));
    QByteArray in;
    // The camera stores a fence and it is off; four people, two of them inside.
    write(host, "k5/hid0", frame("aabbcc 20 5e 00 00"), &in);
    QCOMPARE(int(quint8(in.at(7))), 0);
    write(host, "k5/hid0", frame("aabbcc 20 78 00 00"), &in);
    QCOMPARE(int(quint8(in.at(7))), 4);
    // The two counts come from two requests: a pair is kept only when the camera showed the same
    // frame before and after them, so that a frame change in between cannot mix two frames.
    BusClient control;
    QVERIFY(control.connectTo(emu.socketPath, "control"));
    auto faceFrame = [&] {
        return control.request({{"op", "state"}, {"id", "k5"}}).value("state").toObject().value("face_frame").toInt(-1);
    };
    QMap<int, QPair<int, int>> seen; // frame -> (in fence, total)
    const QDeadlineTimer deadline(60000);
    // Stops once three distinct frames have a stable pair, or after 60 s, leaving the comparison
    // to fail.
    while (seen.size() < 3 && !deadline.hasExpired()) {
        const int before = faceFrame();
        write(host, "k5/hid0", frame("aabbcc 20 24 00 00"), &in);
        const int inside = quint8(in.at(7));
        write(host, "k5/hid0", frame("aabbcc 31 08 00 00"), &in);
        const int total = quint8(in.at(7));
        // A frame of -1 (no face_frame in the state) or a change during the two requests discards
        // the pair. A frame seen twice must give the same pair both times.
        if (before >= 0 && faceFrame() == before) {
            const QPair<int, int> pair{inside, total};
            QVERIFY2(!seen.contains(before) || seen.value(before) == pair, qPrintable(QString::number(before)));
            seen.insert(before, pair);
        }
        // 20 ms between rounds lets the 200 ms frames advance.
        QTest::qWait(20);
    }
    // Frames 0, 1 and 2 with their inside and total counts; frame 2 has only three people.
    QCOMPARE(seen, (QMap<int, QPair<int, int>>{{0, {2, 4}}, {1, {3, 4}}, {2, {2, 3}}}));
}

void TestDevsimBus::snapshotFaults()
{
    QVERIFY(openNode(*m_host, "k5/hid0"));
    QTemporaryDir dir;
    // 4 + 65530 + 2 = 65536 bytes, starting with the JPEG start-of-image bytes and ending with
    // end-of-image.
    QByteArray big = QByteArray::fromHex("ffd8ffe0") + QByteArray(64 * 1024 - 6, 'x') + QByteArray::fromHex("ffd9");
    QFile bigFile(dir.filePath("big.jpg"));
    QVERIFY(bigFile.open(QIODevice::WriteOnly) && bigFile.write(big) == big.size());
    bigFile.close();
    // The big file is what the request below returns, as the first comparison shows.
    QVERIFY(m_control->request({{"op", "set"}, {"id", "k5"},
                                {"settings", QJsonObject{{"snapshot_files", QJsonArray{"", bigFile.fileName()}}}}})
                .value("ok").toBool());
    const QByteArray name("/mnt/app/thumb/thumb_preset_1.jpg");
    QByteArray request = frame("aabbcc 26 02 00 00");
    request[5] = char(name.size());
    request.replace(7, name.size(), name);

    // Reads the file reports that follow an answer; stops after quietMs without one.
    auto receive = [this](int quietMs) {
        QByteArray file;
        int reports = 0;
        // Stops at the first quiet gap of quietMs. The two header bytes of each report are dropped
        // but the last report's padding is kept, hence left() in the comparisons.
        while (const auto r = m_host->take([](const QJsonObject &m) { return m.value("op") == "hid_input"; }, quietMs)) {
            file += data(*r).mid(2);
            ++reports;
        }
        return qMakePair(file, reports);
    };
    auto fault = [this](const QString &kind, QJsonObject options = {}) {
        options.insert("op", "fault");
        options.insert("id", "k5");
        options.insert("kind", kind);
        return m_control->request(options).value("ok").toBool();
    };
    QByteArray in;

    write(*m_host, "k5/hid0", request, &in);
    // Status 0 and size 00 01 00 00, which is 65536, the big file's length.
    QCOMPARE(in.left(12).toHex(' '), QByteArray("aa bb cc 26 03 05 00 00 00 01 00 00"));
    auto [file, reports] = receive(400);
    QCOMPARE(file.left(big.size()), big);
    // 65536 bytes in 510-byte pieces: (65536 + 509) / 510 = 129 reports, the last carrying 256
    // bytes.
    QCOMPARE(reports, (big.size() + 509) / 510);

    QVERIFY(fault("thumb_no_answer"));
    write(*m_host, "k5/hid0", request, &in, 300);
    // No answer within 300 ms.
    QVERIFY(in.isEmpty());
    QVERIFY(fault("thumb_short_answer"));
    write(*m_host, "k5/hid0", request, &in);
    // A short answer with length 1 holding only the status, and no file after it.
    QCOMPARE(in.left(8).toHex(' '), QByteArray("aa bb cc 26 03 01 00 00"));
    QCOMPARE(receive(300).second, 0);

    QVERIFY(fault("thumb_oversize", {{"size", double(0x7FFFFFFF)}}));
    write(*m_host, "k5/hid0", request, &in);
    // The announced size is 0x7FFFFFFF, yet the real bytes follow as for an honest answer.
    QCOMPARE(in.mid(7, 5).toHex(' '), QByteArray("00 7f ff ff ff"));
    QCOMPARE(receive(400).first.left(big.size()), big); // the real file still follows

    QVERIFY(fault("thumb_corrupt_jpeg"));
    write(*m_host, "k5/hid0", request, &in);
    file = receive(400).first.left(big.size());
    QCOMPARE(file.size(), big.size());
    QVERIFY(!file.startsWith(QByteArray::fromHex("ffd8")));
    // Same length as the real file, but both markers are damaged.
    QVERIFY(!file.endsWith(QByteArray::fromHex("ffd9")));

    QVERIFY(fault("thumb_stall", {{"after_reports", 2}}));
    write(*m_host, "k5/hid0", request, &in);
    // The stall stops the transfer after two reports.
    QCOMPARE(receive(400).second, 2);
    // The camera has given up on the stalled file: the next request is served.
    write(*m_host, "k5/hid0", request, &in);
    QCOMPARE(in.at(7), char(0));
    QCOMPARE(receive(400).second, (big.size() + 509) / 510);
}

void TestDevsimBus::commandLineErrors()
{
    // Returns the exit code of one run, or -1 if the run does not end within 5 s.
    auto run = [](const QStringList &args) {
        QProcess p;
        p.start(Emulator::program(), args);
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitCode();
    };
    QTemporaryDir dir;
    // No arguments, an unknown scene name, and a scene whose devices field is not a list each exit
    // with code 2.
    QCOMPARE(run({}), 2);
    QCOMPARE(run({"--socket", dir.filePath("s"), "--scene", "no-such-scene"}), 2);
    QFile bad(dir.filePath("bad.json"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("{\"devices\": 3}");
    bad.close();
    QCOMPARE(run({"--socket", dir.filePath("s"), "--scene", bad.fileName()}), 2);
    // A live emulator's socket is not taken over; a stale socket file is.
    QCOMPARE(run({"--socket", m_emu->socketPath}), 1);
    // The refused second start left the shared emulator serving.
    QVERIFY(m_host->request({{"op", "dfu_list"}}).value("ok").toBool());

    const QByteArray stale = QFile::encodeName(dir.filePath("stale.sock"));
    // Binding a Unix socket creates its file. Closing without listening leaves a file that nothing
    // answers on, which the emulator must replace.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    qstrncpy(addr.sun_path, stale.constData(), sizeof(addr.sun_path));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::close(fd); // the file stays, nobody listens
    QProcess p;
    p.start(Emulator::program(), {"--socket", QString::fromLocal8Bit(stale)});
    QDeadlineTimer deadline(20000);
    bool connected = false;
    // The process is started without Emulator::start, so the connection is polled here. A
    // successful control hello shows the socket was taken over.
    while (!connected && !deadline.hasExpired()) {
        QThread::msleep(20);
        BusClient probe;
        connected = probe.connectTo(QString::fromLocal8Bit(stale), "control", 200);
    }
    QVERIFY(connected);
    // terminate asks the process to exit, with 20 s allowed for it.
    p.terminate();
    QVERIFY(p.waitForFinished(20000));
}

QTEST_GUILESS_MAIN(TestDevsimBus)
#include "test_devsim_bus.moc"

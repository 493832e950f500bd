// The emulated bar seen from the host: byte commands, settings GET/SET in both schemas,
// packets with their acknowledgements, the boot window and the armed faults.
#include "barmodel.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace barsim;

namespace {

// Report ID and one value byte (QByteArray{a, b} would mean size a filled with b).
QByteArray twoBytes(int id, int value)
{
    QByteArray r;
    r.append(char(id));
    r.append(char(value));
    return r;
}

// Turns hex text into raw report bytes; for example, "0304" becomes 0x03 0x04, with the report ID
// first.
QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// The host end of one emulated bar: writes reports, collects what the bar sends back.
class Host
{
public:
    // Entries that leave them out get a sonra-t3-audio model and a zero boot window. Without a
    // boot window the 1.1.0 service answers at once (see bootWindow). When create() refuses the
    // entry it returns null and fills error; the signals are then left unconnected, so tests check
    // bar first.
    explicit Host(QJsonObject entry)
    {
        if (!entry.contains("model"))
            entry.insert("model", "sonra-t3-audio");
        if (!entry.contains("boot_nack_ms"))
            entry.insert("boot_nack_ms", 0);
        bar.reset(BarModel::create(entry, nullptr, &error));
        if (!bar)
            return;
        // Every report the bar sends is kept as a (node, bytes) pair, and every restart request is
        // kept with its delay in restarts.
        QObject::connect(bar.get(), &DeviceModel::hidInput,
                         [this](const QString &node, const QByteArray &data) {
                             inputs.append({node, data});
                         });
        QObject::connect(bar.get(), &DeviceModel::restartRequested,
                         [this](int ms) { restarts.append(ms); });
    }

    // Writes one report and lets the bar answer.
    QList<QPair<QString, QByteArray>> write(const QString &node, const QByteArray &report)
    {
        // Clearing first means each call returns only the replies to this one report.
        inputs.clear();
        lastWriteOk = bar->hidWrite(node, report, &error);
        // Replies that arrive during hidWrite itself are counted here. byteCommands expects 0, so
        // replies must come later, from the event loop.
        early = inputs.size();
        // Lets queued work run so replies posted after the write reach inputs before they are
        // returned.
        QCoreApplication::processEvents();
        return inputs;
    }

    // One JSON message out, the decoded JSON replies back (every one checked as a frame).
    QList<QJsonObject> send(const QJsonObject &message)
    {
        QList<QJsonObject> replies;
        // A reply is kept only if it arrives on jsonNode, is exactly kFrameSize bytes and decodes
        // as a reply report. Anything else is dropped and counted in badFrames, which several
        // tests assert to be 0.
        for (const auto &[node, data] : write(jsonNode, encodeFrame(kRequestReportId, message))) {
            if (node != jsonNode || data.size() != kFrameSize) {
                badFrames++;
                continue;
            }
            QJsonObject reply;
            if (!decodeFrame(data, kReplyReportId, &reply, nullptr)) {
                badFrames++;
                continue;
            }
            replies.append(reply);
        }
        return replies;
    }

    // A request that must get exactly one reply; empty object otherwise.
    QJsonObject ask(const QJsonObject &message)
    {
        const QList<QJsonObject> replies = send(message);
        // Zero or several replies give an empty object, so value("type") reads "" and the caller's
        // comparison fails.
        return replies.size() == 1 ? replies.first() : QJsonObject();
    }

    std::unique_ptr<BarModel> bar;
    QString error;
    // hid2 is the node carrying the 0xFFAA usage page in the split layout (see
    // describeShape_data). A single-layout host must set this to hid0.
    QString jsonNode = QStringLiteral("hid2");
    QList<QPair<QString, QByteArray>> inputs;
    QList<int> restarts;
    bool lastWriteOk = false;
    int early = 0;     // reports sent before the write returned
    int badFrames = 0;
};

QJsonObject request(const QString &type, const QString &ver, qint64 seq,
                    const QJsonObject &msg = {})
{
    // "msg" is added only when non-empty, so a SET built without a document has no msg member at
    // all; malformedRequests expects that SET to be refused.
    QJsonObject r{{"ver", ver}, {"seq", seq}, {"type", type}};
    if (!msg.isEmpty())
        r.insert("msg", msg);
    return r;
}

// idx is the packet number being acknowledged. In multiPacketGet, acknowledging idx i brings
// packet i+1, and acknowledging idx total ends the transfer. seq and seq_set must echo the GET's.
QJsonObject hostAck(const QString &ver, const QJsonValue &seq, int idx, const QJsonValue &seqSet)
{
    return QJsonObject{{"ver", ver}, {"seq", seq}, {"type", "ack"}, {"idx", idx},
                       {"seq_set", seqSet}};
}

// The bar's clock moves between two GETs.
QJsonObject withoutClock(QJsonObject doc)
{
    // Removes only time.dt, so two views taken moments apart compare equal in everything else.
    QJsonObject time = doc.value("time").toObject();
    time.remove("dt");
    doc.insert("time", time);
    return doc;
}

// Walks a dotted path. A missing or non-object step yields an empty object, so the result is
// Undefined. For example, at(doc, "network.auth_mode") on a T1 is not a string.
QJsonValue at(const QJsonObject &doc, const QString &path)
{
    QJsonValue v = doc;
    for (const QString &part : path.split('.'))
        v = v.toObject().value(part);
    return v;
}

// The 28-character header, letters cycling A to Z by position, then a 26-character footer make the
// text exactly size characters long, for example 1500 for certificate(1500). The same size always
// gives the same text, which comparisons rely on.
QString certificate(int size)
{
    QString pem = QStringLiteral("-----BEGIN CERTIFICATE-----\n");
    while (pem.size() < size - 26)
        pem += QChar(char16_t(u'A' + pem.size() % 26));
    return pem + QStringLiteral("\n-----END CERTIFICATE-----");
}

// Runs a whole multi-packet GET as the host does; returns the packets' messages in order.
QList<QJsonObject> fetchPackets(Host &host, const QJsonObject &first)
{
    // Acknowledges packets 1 to total-1 with the first packet's seq and seq_set; each reply must
    // be the next packet. A missing reply gives an empty list. The last packet is never
    // acknowledged, so the bar's transfer stays active.
    QList<QJsonObject> packets{first};
    const int total = first.value("total").toInt();
    for (int i = 1; i < total; ++i) {
        const QJsonObject next = host.ask(hostAck("1.1.0", first.value("seq"), i,
                                                  first.value("seq_set")));
        if (next.isEmpty())
            return {};
        packets.append(next);
    }
    return packets;
}

QByteArray joinPackets(const QList<QJsonObject> &packets, bool *crcsOk)
{
    // Each packet's data is appended even when its CRC fails, so corrupted-CRC transfers can still
    // be unpacked. Only crcsOk reports the mismatch.
    QByteArray payload;
    *crcsOk = true;
    for (const QJsonObject &m : packets) {
        Packet p;
        // A packet that cannot be read from its JSON, or whose crc32 of data differs from crc,
        // clears crcsOk.
        if (!packetFromJson(m, &p, nullptr) || crc32(p.data) != p.crc)
            *crcsOk = false;
        payload += p.data;
    }
    return payload;
}

} // namespace

class TestBarModel : public QObject
{
    Q_OBJECT
private slots:
    void describeShape_data();
    void describeShape();
    void createRejects_data();
    void createRejects();

    void byteCommands_data();
    void byteCommands();
    void writesOnWrongChannelFail();
    void ucProfileRestartRule_data();
    void ucProfileRestartRule();
    void dfuStart();

    void get_data();
    void get();
    void multiPacketGet();
    void oversizedDocumentIn100IsRefused();
    void set_data();
    void set();
    void multiPacketSet();
    void multiPacketSetRefusals();
    void rebootAndFactoryReset();
    void malformedRequests();

    void bootWindow();
    void faultNack();
    void faultDropAck();
    void faultCorruptCrc_data();
    void faultCorruptCrc();
    void state();
};

void TestBarModel::describeShape_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("uacName");
    QTest::addColumn<QStringList>("hidNodes");
    QTest::addColumn<QList<QList<int>>>("pages");
    // In the split layout each HID node carries one usage page; the single layout puts all three
    // pages on hid0.
    const QList<QList<int>> split{{0xFF00}, {0xFF02}, {0xFFAA}};
    QTest::newRow("t1") << "sonra-t1" << "split" << "4060" << "Sonra T1"
                        << QStringList{"hid0", "hid1", "hid2"} << split;
    QTest::newRow("t2") << "sonra-t2-audio" << "split" << "4062" << "Sonra T2 Audio"
                        << QStringList{"hid0", "hid1", "hid2"} << split;
    QTest::newRow("t3 single node") << "sonra-t3-audio" << "single" << "4074" << "Sonra T3 Audio"
                                    << QStringList{"hid0"}
                                    << QList<QList<int>>{{0xFF00, 0xFF02, 0xFFAA}};
}

void TestBarModel::describeShape()
{
    QFETCH(QString, model);
    QFETCH(QString, layout);
    QFETCH(QString, pid);
    QFETCH(QString, uacName);
    QFETCH(QStringList, hidNodes);
    QFETCH(QList<QList<int>>, pages);
    // Besides the model options, the entry gives the USB identity that describe() must echo back:
    // id, serial, port chain and hub.
    Host host({{"model", model}, {"hid_layout", layout}, {"id", "bar7"}, {"serial", "SN1"},
               {"port_chain", "2.4"}, {"hub", "usb1-port2"}, {"speed", 480}});
    QVERIFY2(host.bar, qPrintable(host.error));
    const QJsonObject d = host.bar->describe();
    QCOMPARE(d.value("id").toString(), QStringLiteral("bar7"));
    // The vendor id is the same for every model; only pid and uacName change per row.
    QCOMPARE(d.value("vid").toString(), QStringLiteral("3f5b"));
    QCOMPARE(d.value("pid").toString(), pid);
    QCOMPARE(d.value("serial").toString(), QStringLiteral("SN1"));
    QCOMPARE(d.value("port_chain").toString(), QStringLiteral("2.4"));
    QCOMPARE(d.value("hub").toString(), QStringLiteral("usb1-port2"));
    QVERIFY(!d.value("controller").toString().isEmpty());
    QVERIFY(!d.contains("model"));        // options are not part of the USB description
    QVERIFY(!d.contains("boot_nack_ms"));

    const QJsonArray interfaces = d.value("interfaces").toArray();
    // The interfaces list holds the HID nodes in order, then one UAC interface last.
    QCOMPARE(interfaces.size(), hidNodes.size() + 1);
    for (int i = 0; i < hidNodes.size(); ++i) {
        const QJsonObject itf = interfaces.at(i).toObject();
        QCOMPARE(itf.value("node").toString(), hidNodes.at(i));
        QCOMPARE(itf.value("kind").toString(), QStringLiteral("hid"));
        QList<int> got;
        for (const QJsonValue &p : itf.value("usage_pages").toArray())
            got.append(p.toInt());
        QCOMPARE(got, pages.at(i));
    }
    const QJsonObject uac = interfaces.last().toObject();
    QCOMPARE(uac.value("kind").toString(), QStringLiteral("uac"));
    QCOMPARE(uac.value("name").toString(), uacName);
    // The description is stable.
    QCOMPARE(host.bar->describe(), d);
}

void TestBarModel::createRejects_data()
{
    QTest::addColumn<QJsonObject>("entry");
    // Each row changes one member of an otherwise default entry, so each row tests a single cause
    // of refusal.
    QTest::newRow("unknown model") << QJsonObject{{"model", "sonra-t9"}};
    QTest::newRow("unknown schema") << QJsonObject{{"schemas", QJsonArray{"2.0.0"}}};
    QTest::newRow("no schema") << QJsonObject{{"schemas", QJsonArray{}}};
    QTest::newRow("short fw") << QJsonObject{{"fw_version", "1.2"}};
    QTest::newRow("fw part > 255") << QJsonObject{{"fw_version", "1.256.0"}};
    QTest::newRow("bad sha") << QJsonObject{{"git_sha", "12345g78"}};
    QTest::newRow("bad layout") << QJsonObject{{"hid_layout", "triple"}};
    QTest::newRow("settings not object") << QJsonObject{{"settings", "x"}};
    QTest::newRow("uc profile 4") << QJsonObject{{"uc_profile", 4}};
}

void TestBarModel::createRejects()
{
    QFETCH(QJsonObject, entry);
    Host host(entry);
    QVERIFY(!host.bar);
    QVERIFY(!host.error.isEmpty());
    // Host adds a default model before creating, so the same is done here to give createBarModel()
    // the same entry.
    if (!entry.contains("model"))
        entry.insert("model", "sonra-t3-audio");
    // createBarModel() logs a warning when it refuses; marking it as expected keeps it out of the
    // test output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot create bar"));
    QVERIFY(!createBarModel(entry, this));
}

void TestBarModel::byteCommands_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("replyNode");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("restart");
    // fw_version "2.10.3" comes back as the bytes 2, 10, 3 after the reply's report ID.
    QTest::newRow("GET_FW_VERSION") << "hid0" << hex("0304") << "hid0" << hex("04020a03") << false;
    // git_sha "0A1B2C3D" comes back as four raw bytes.
    QTest::newRow("GET_GIT_SHA") << "hid0" << hex("0308") << "hid0" << hex("050a1b2c3d") << false;
    QTest::newRow("GET_MACHINE_TYPE") << "hid0" << hex("0310") << "hid0" << hex("0603") << false;
    // The bar starts with uc_profile 1, and GET_UC_PROFILE answers with it.
    QTest::newRow("GET_UC_PROFILE") << "hid1" << hex("2001") << "hid1" << hex("2201") << false;
    QTest::newRow("GET_WU_STATUS") << "hid1" << hex("2301") << "hid1" << hex("2501") << false;
    // 1 to 2 with auto_update left at its default requests no restart here, as in the "1 to 2,
    // auto-update on" row of ucProfileRestartRule_data.
    QTest::newRow("SET_UC_PROFILE 2 (no restart)") << "hid1" << hex("2102") << "hid1"
                                                   << hex("2202") << false;
    QTest::newRow("SET_UC_PROFILE 3 (restart)") << "hid1" << hex("2103") << "hid1"
                                                << hex("2203") << true;
    // An out-of-range profile is not stored; the reply carries the unchanged 1.
    QTest::newRow("SET_UC_PROFILE 7 refused") << "hid1" << hex("2107") << "hid1" << hex("2201")
                                              << false;
    // Both SET_WU_STATUS values request a restart. ON does so even though GET_WU_STATUS already
    // reports on.
    QTest::newRow("SET_WU_STATUS OFF") << "hid1" << hex("2400") << "hid1" << hex("2500") << true;
    QTest::newRow("SET_WU_STATUS ON") << "hid1" << hex("2401") << "hid1" << hex("2501") << true;
    // Unknown or one-byte reports get no reply, yet the write itself still succeeds.
    QTest::newRow("unknown sub-command") << "hid0" << hex("0377") << "" << QByteArray() << false;
    QTest::newRow("too short") << "hid0" << hex("03") << "" << QByteArray() << false;
}

void TestBarModel::byteCommands()
{
    QFETCH(QString, node);
    QFETCH(QByteArray, request);
    QFETCH(QString, replyNode);
    QFETCH(QByteArray, reply);
    QFETCH(bool, restart);
    Host host({{"fw_version", "2.10.3"}, {"git_sha", "0A1B2C3D"}, {"uc_profile", 1},
               {"restart_ms", 1234}});
    QVERIFY2(host.bar, qPrintable(host.error));
    const auto inputs = host.write(node, request);
    QVERIFY2(host.lastWriteOk, qPrintable(host.error));
    QCOMPARE(host.early, 0); // never before the write's own reply
    if (reply.isEmpty()) {
        QVERIFY(inputs.isEmpty());
    } else {
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.first().first, replyNode);
        QCOMPARE(inputs.first().second.toHex(), reply.toHex());
    }
    // The restart delay is reported through scaledMs() rather than as the raw restart_ms.
    QCOMPARE(host.restarts, restart ? QList<int>{scaledMs(1234)} : QList<int>{});

    // The settings document follows the byte commands.
    const QJsonObject settings = host.bar->state().value("settings").toObject();
    // After every byte command the JSON settings mirror the byte state: uc equals uc_profile, and
    // wu is true only when auto_update is 1.
    QCOMPARE(at(settings, "device.settings.uc").toInt(),
             host.bar->state().value("uc_profile").toInt());
    QCOMPARE(at(settings, "device.settings.wu").toBool(),
             host.bar->state().value("auto_update").toInt() == 1);
}

void TestBarModel::writesOnWrongChannelFail()
{
    Host host({});
    // Report 0x03 belongs to hid0 in the split layout, so writing it on hid1 fails with nothing
    // sent back.
    QVERIFY(host.write("hid1", hex("0304")).isEmpty());
    QVERIFY(!host.lastWriteOk);
    QVERIFY(host.error.contains("does not belong"));
    // A JSON request frame on hid0 is refused as well; only hid2 takes frames.
    host.write("hid0", encodeFrame(kRequestReportId, request("get", "1.0.0", 1)));
    QVERIFY(!host.lastWriteOk);
    // An unknown report ID on hid2 fails, and the error names it in hex.
    host.write("hid2", hex("4401"));
    QVERIFY(!host.lastWriteOk);
    QVERIFY(host.error.contains("0x44"));
    // An empty report has no ID and fails.
    host.write("hid0", QByteArray());
    QVERIFY(!host.lastWriteOk);

    // One node carrying every usage page takes every report and answers on itself.
    Host single({{"hid_layout", "single"}});
    // send() accepts replies only from jsonNode, so the single-layout host must look on hid0.
    single.jsonNode = "hid0";
    const auto fw = single.write("hid0", hex("0304"));
    QCOMPARE(fw.size(), 1);
    QCOMPARE(fw.first().first, QStringLiteral("hid0"));
    QCOMPARE(single.ask(request("get", "1.0.0", 5)).value("type").toString(),
             QStringLiteral("resp"));
}

void TestBarModel::ucProfileRestartRule_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("autoUpdate");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("restart");
    // From the rows: an unchanged value never restarts. A change to or from 3, and any change
    // touching 0, restarts. 1 to 2 restarts only with auto-update off, while 2 to 1 does not
    // restart even then.
    QTest::newRow("same value") << 1 << 1 << 1 << false;
    QTest::newRow("to 3") << 1 << 1 << 3 << true;
    QTest::newRow("from 3") << 3 << 1 << 1 << true;
    QTest::newRow("0 to 1") << 0 << 1 << 1 << true;
    QTest::newRow("2 to 0") << 2 << 1 << 0 << true;
    QTest::newRow("1 to 2, auto-update on") << 1 << 1 << 2 << false;
    QTest::newRow("1 to 2, auto-update off") << 1 << 0 << 2 << true;
    QTest::newRow("2 to 1") << 2 << 0 << 1 << false;
}

void TestBarModel::ucProfileRestartRule()
{
    QFETCH(int, from);
    QFETCH(int, autoUpdate);
    QFETCH(int, to);
    QFETCH(bool, restart);
    Host host({{"uc_profile", from}, {"auto_update", autoUpdate}});
    host.write("hid1", twoBytes(0x21, to));
    QCOMPARE(host.restarts.size(), restart ? 1 : 0);
    // The new profile is stored whether or not a restart follows.
    QCOMPARE(host.bar->state().value("uc_profile").toInt(), to);
}

void TestBarModel::dfuStart()
{
    Host host({{"restart_ms", 500}});
    // The DFU start command gets no reply.
    QVERIFY(host.write("hid0", hex("0301")).isEmpty());
    QVERIFY(host.lastWriteOk);
    QCOMPARE(host.restarts, QList<int>{scaledMs(500)}); // no bootloader: the bar comes back

    // A default bar reports dfuRequested and counts it instead of requesting a restart.
    Host withLoader({});
    QSignalSpy dfu(withLoader.bar.get(), &BarModel::dfuRequested);
    QVERIFY(withLoader.write("hid0", hex("0301")).isEmpty());
    QCOMPARE(dfu.size(), 1);
    QVERIFY(withLoader.restarts.isEmpty());
    QCOMPARE(withLoader.bar->state().value("counters").toObject().value("dfu_requests").toInt(), 1);
}

void TestBarModel::get_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QJsonArray>("schemas");
    QTest::addColumn<QString>("ver");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("dot1x");
    const QJsonArray both{"1.0.0", "1.1.0"};
    const QJsonArray old{"1.0.0"};
    // "both" bars serve 1.0.0 and 1.1.0. Under 1.0.0 a T3 leaves out the 802.1X member, and a T1
    // lacks it in either version.
    QTest::newRow("t3 1.1.0") << "sonra-t3-audio" << both << "1.1.0" << "resp" << true;
    QTest::newRow("t3 1.0.0 hides 802.1X") << "sonra-t3-audio" << both << "1.0.0" << "resp" << false;
    QTest::newRow("t1 1.1.0") << "sonra-t1" << both << "1.1.0" << "resp" << false;
    QTest::newRow("t2 1.0.0") << "sonra-t2-audio" << both << "1.0.0" << "resp" << false;
    QTest::newRow("1.0.0-only bar, 1.0.0") << "sonra-t3-audio" << old << "1.0.0" << "resp" << false;
    // A bar that knows only 1.0.0 refuses a 1.1.0 GET, and so does any bar asked for an unknown
    // version.
    QTest::newRow("1.0.0-only bar, 1.1.0") << "sonra-t3-audio" << old << "1.1.0" << "nack" << false;
    QTest::newRow("unknown version") << "sonra-t3-audio" << both << "2.0.0" << "nack" << false;
}

void TestBarModel::get()
{
    QFETCH(QString, model);
    QFETCH(QJsonArray, schemas);
    QFETCH(QString, ver);
    QFETCH(QString, type);
    QFETCH(bool, dot1x);
    Host host({{"model", model}, {"schemas", schemas}, {"fw_version", "1.9.4"},
               {"git_sha", "deadbeef"}, {"serial", "SNX"}});
    const qint64 seq = 4000000000; // above the signed 32-bit range, echoed as sent
    const QJsonObject reply = host.ask(request("get", ver, seq));
    QCOMPARE(host.badFrames, 0);
    QCOMPARE(reply.value("type").toString(), type);
    // toInteger() keeps all 64 bits, so 4000000000 must come back unchanged.
    QCOMPARE(reply.value("seq").toInteger(), seq);
    QCOMPARE(reply.value("ver").toString(), ver);
    if (type != "resp")
        return;
    // A document that fits one frame is sent without packet members such as total.
    QVERIFY(!reply.contains("total"));
    const QJsonObject doc = reply.value("msg").toObject();
    // The document is the bar's settingsView() for the requested version, apart from the clock.
    QCOMPARE(withoutClock(doc), withoutClock(host.bar->settingsView(ver)));
    QCOMPARE(at(doc, "device.info.fw").toString(), QStringLiteral("1.9.4"));
    QCOMPARE(at(doc, "device.info.sha").toString(), QStringLiteral("deadbeef"));
    QCOMPARE(at(doc, "device.info.ser").toString(), QStringLiteral("SNX"));
    QCOMPARE(at(doc, "network.auth_mode").isString(), dot1x);
    // The mic array holds 27 entries; a SET with 26 is refused (see set_data).
    QCOMPARE(at(doc, "mic.mic").toArray().size(), 27);
    QVERIFY(at(doc, "time.synced").isBool());
    QVERIFY(at(doc, "control.username").isString());
    QVERIFY(!at(doc, "time.dt").toString().isEmpty());
}

void TestBarModel::multiPacketGet()
{
    // A 1500-character certificate cannot fit one frame, so a 1.1.0 GET must split into packets.
    Host host({{"settings", QJsonObject{{"network", QJsonObject{{"auth_mode", "eap-tls"},
                                                                {"auth_root_cert",
                                                                 certificate(1500)}}}}}});
    const QJsonObject first = host.ask(request("get", "1.1.0", 77));
    QCOMPARE(first.value("type").toString(), QStringLiteral("resp"));
    QCOMPARE(first.value("seq").toInt(), 77);
    // Packet numbers start at 1.
    QCOMPARE(first.value("idx").toInt(), 1);
    const int total = first.value("total").toInt();
    QVERIFY2(total >= 4, qPrintable(QString::number(total)));

    // A repeated acknowledgement (the host lost our packet) gets the same packet again.
    const QJsonObject second = host.ask(hostAck("1.1.0", 77, 1, first.value("seq_set")));
    QCOMPARE(second.value("idx").toInt(), 2);
    // Acknowledging packet 1 a second time brings packet 2 again, unchanged.
    QCOMPARE(host.ask(hostAck("1.1.0", 77, 1, first.value("seq_set"))), second);
    // Acknowledgements of another set are ignored.
    QVERIFY(host.send(hostAck("1.1.0", 77, 1, first.value("seq_set").toInteger() + 1)).isEmpty());

    QList<QJsonObject> packets{first, second};
    // Acknowledging packet i brings packet i+1, up to packet total.
    for (int i = 2; i < total; ++i)
        packets.append(host.ask(hostAck("1.1.0", 77, i, first.value("seq_set"))));
    QVERIFY(host.bar->state().value("get_transfer").toObject().value("active").toBool());
    // The final acknowledgement gets no answer and ends the transfer.
    QVERIFY(host.send(hostAck("1.1.0", 77, total, first.value("seq_set"))).isEmpty());
    QVERIFY(!host.bar->state().value("get_transfer").toObject().value("active").toBool());
    // Once the transfer has ended, old acknowledgements are ignored.
    QVERIFY(host.send(hostAck("1.1.0", 77, 1, first.value("seq_set"))).isEmpty());

    bool crcsOk = false;
    const QByteArray payload = joinPackets(packets, &crcsOk);
    QVERIFY(crcsOk);
    for (const QJsonObject &p : packets) {
        QCOMPARE(p.value("total").toInt(), total);
        QCOMPARE(p.value("seq_set"), first.value("seq_set"));
        // Every packet carries the same crc_set, which is the crc32 of the whole joined payload.
        QCOMPARE(p.value("crc_set").toInteger(), qint64(crc32(payload)));
    }
    QJsonValue doc;
    // The joined payload is MessagePack holding the same document a single-frame GET would carry.
    QVERIFY(mp::unpack(payload, 0, &doc, nullptr, nullptr));
    QCOMPARE(withoutClock(doc.toObject()), withoutClock(host.bar->settingsView("1.1.0")));
    QCOMPARE(at(doc.toObject(), "network.auth_root_cert").toString(), certificate(1500));

    // The same bar answers a 1.0.0 GET in one frame: the certificate is not part of it.
    const QJsonObject old = host.ask(request("get", "1.0.0", 78));
    QCOMPARE(old.value("type").toString(), QStringLiteral("resp"));
    QVERIFY(!at(old.value("msg").toObject(), "network.auth_root_cert").isString());
}

void TestBarModel::oversizedDocumentIn100IsRefused()
{
    // 900 characters under "extra" are too many for one 1.0.0 frame, so 1.0.0 refuses, while 1.1.0
    // splits the document into at least two packets.
    Host host({{"settings", QJsonObject{{"extra", QJsonObject{{"blob", certificate(900)}}}}}});
    QCOMPARE(host.ask(request("get", "1.0.0", 3)).value("type").toString(), QStringLiteral("nack"));
    QVERIFY(host.ask(request("get", "1.1.0", 4)).value("total").toInt() >= 2);
}

void TestBarModel::set_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("ver");
    QTest::addColumn<QJsonObject>("doc");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("path");
    // How expected is checked: Undefined means the path must hold no string; null means the value
    // must be unchanged from before the SET; anything else must be matched exactly.
    QTest::addColumn<QJsonValue>("expected");
    const QString t3 = "sonra-t3-audio";
    const QString t1 = "sonra-t1";
    // Parses the JSON text of a row; the text is fixed in each row and must be valid to give a
    // non-empty object.
    auto obj = [](const char *json) {
        return QJsonDocument::fromJson(QByteArray(json)).object();
    };
    QTest::newRow("ip, 1.0.0") << t3 << "1.0.0" << obj(R"({"network":{"ip":"10.0.0.9","dhcp":false}})")
                               << "ack" << "network.ip" << QJsonValue("10.0.0.9");
    QTest::newRow("ip, 1.1.0") << t3 << "1.1.0" << obj(R"({"network":{"ip":"10.0.0.9"}})") << "ack"
                               << "network.ip" << QJsonValue("10.0.0.9");
    QTest::newRow("pass-through member") << t3 << "1.1.0" << obj(R"({"control":{"username":"ops"}})")
                                         << "ack" << "control.username" << QJsonValue("ops");
    QTest::newRow("number member takes a fraction") << t3 << "1.0.0"
                                                   << obj(R"({"audio":{"an_in_g":-2.25}})") << "ack"
                                                   << "audio.an_in_g" << QJsonValue(-2.25);
    QTest::newRow("uc through JSON") << t3 << "1.1.0" << obj(R"({"device":{"settings":{"uc":2}}})")
                                     << "ack" << "device.settings.uc" << QJsonValue(2);
    QTest::newRow("device info is read-only") << t3 << "1.1.0"
                                              << obj(R"({"device":{"info":{"fw":"9.9.9"}}})") << "ack"
                                              << "device.info.fw" << QJsonValue("1.9.2");
    QTest::newRow("mac is read-only") << t3 << "1.1.0" << obj(R"({"network":{"mac":"x"}})") << "ack"
                                      << "network.mac" << QJsonValue();
    QTest::newRow("802.1X on a T3") << t3 << "1.1.0" << obj(R"({"network":{"auth_mode":"peap"}})")
                                    << "ack" << "network.auth_mode" << QJsonValue("peap");
    QTest::newRow("802.1X ignored by a T1") << t1 << "1.1.0"
                                            << obj(R"({"network":{"auth_mode":"peap"}})") << "ack"
                                            << "network.auth_mode" << QJsonValue(QJsonValue::Undefined);
    // A string where a bool is needed refuses the whole SET, and dhcp keeps its default true.
    QTest::newRow("bool as string") << t3 << "1.1.0" << obj(R"({"network":{"dhcp":"yes"}})")
                                    << "nack" << "network.dhcp" << QJsonValue(true);
    // A fraction for an integer member is refused; amb keeps its default 212.
    QTest::newRow("integer with fraction") << t3 << "1.1.0" << obj(R"({"sensor":{"amb":1.5}})")
                                           << "nack" << "sensor.amb" << QJsonValue(212);
    QTest::newRow("mic of 26") << t3 << "1.1.0"
                               << obj(R"({"mic":{"mic":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})")
                               << "nack" << "mic.mic" << QJsonValue();
    QTest::newRow("uc 5") << t3 << "1.1.0" << obj(R"({"device":{"settings":{"uc":5}}})") << "nack"
                          << "device.settings.uc" << QJsonValue(0);
    QTest::newRow("section not an object") << t3 << "1.1.0" << obj(R"({"network":5})") << "nack"
                                           << "network.ip" << QJsonValue("192.168.10.57");
    // "ssh" given as a number makes the whole document refused, so the valid ip in the same SET is
    // not applied.
    QTest::newRow("one bad member refuses all") << t3 << "1.1.0"
                                                << obj(R"({"network":{"ip":"1.2.3.4","ssh":1}})")
                                                << "nack" << "network.ip"
                                                << QJsonValue("192.168.10.57");
}

void TestBarModel::set()
{
    QFETCH(QString, model);
    QFETCH(QString, ver);
    QFETCH(QJsonObject, doc);
    QFETCH(QString, type);
    QFETCH(QString, path);
    QFETCH(QJsonValue, expected);
    Host host({{"model", model}});
    const QJsonObject before = host.bar->state().value("settings").toObject();
    const QJsonObject reply = host.ask(request("set", ver, 31337, doc));
    QCOMPARE(reply.value("type").toString(), type);
    QCOMPARE(reply.value("seq").toInt(), 31337);
    QCOMPARE(reply.value("ver").toString(), ver);
    const QJsonObject after = host.bar->state().value("settings").toObject();
    // A refused SET must leave every setting as it was, not just the one at path.
    if (type == "nack")
        QCOMPARE(after, before);
    if (expected.isUndefined())
        QVERIFY(!at(after, path).isString());
    else if (!expected.isNull())
        QCOMPARE(at(after, path), expected);
    else
        QCOMPARE(at(after, path), at(before, path));
    // What a GET returns now.
    const QJsonObject got = host.ask(request("get", ver, 1)).value("msg").toObject();
    QCOMPARE(withoutClock(got), withoutClock(host.bar->settingsView(ver)));
    // None of these SETs, the uc change included, may request a restart.
    QVERIFY(host.restarts.isEmpty());
}

void TestBarModel::multiPacketSet()
{
    Host host({});
    const QJsonObject doc{{"network", QJsonObject{{"auth_mode", "eap-tls"},
                                                  {"auth_identity", "bar@corp"},
                                                  {"auth_root_cert", certificate(1400)}}}};
    // The document is packed as MessagePack and split into three packets; the second argument of
    // splitPayload() is carried in each packet.
    const QList<Packet> packets = splitPayload(mp::packJson(doc), 0x9000ABCDu);
    QCOMPARE(packets.size(), 3);
    // Sent out of order; every packet is acknowledged with the request's seq.
    for (int i : {1, 0}) {
        const QJsonObject r = host.ask(packetToJson(packets.at(i), "set", "1.1.0", 55));
        QCOMPARE(r.value("type").toString(), QStringLiteral("ack"));
        QCOMPARE(r.value("seq").toInt(), 55);
        QCOMPARE(r.value("idx").toInt(), i + 1);
    }
    // Nothing is applied while a packet is still missing.
    QVERIFY(!at(host.bar->state().value("settings").toObject(), "network.auth_identity").toString()
                 .startsWith("bar@"));
    QCOMPARE(host.ask(packetToJson(packets.at(2), "set", "1.1.0", 55)).value("type").toString(),
             QStringLiteral("ack"));
    QJsonObject settings = host.bar->state().value("settings").toObject();
    QCOMPARE(at(settings, "network.auth_root_cert").toString(), certificate(1400));
    QCOMPARE(at(settings, "network.auth_identity").toString(), QStringLiteral("bar@corp"));
    QCOMPARE(at(settings, "network.ip").toString(), QStringLiteral("192.168.10.57")); // merged

    // Our ack of the last packet was lost: the resent packet is acknowledged, not re-applied.
    host.ask(request("set", "1.1.0", 56, QJsonObject{{"network", QJsonObject{{"auth_identity", "x"}}}}));
    QCOMPARE(host.ask(packetToJson(packets.at(2), "set", "1.1.0", 55)).value("type").toString(),
             QStringLiteral("ack"));
    settings = host.bar->state().value("settings").toObject();
    QCOMPARE(at(settings, "network.auth_identity").toString(), QStringLiteral("x"));
}

void TestBarModel::multiPacketSetRefusals()
{
    const QJsonObject doc{{"network", QJsonObject{{"auth_root_cert", certificate(700)}}}};
    // A 700-character certificate splits into two packets.
    const QList<Packet> packets = splitPayload(mp::packJson(doc), 7);
    QCOMPARE(packets.size(), 2);

    Host host({});
    const QJsonObject before = host.bar->state().value("settings").toObject();
    // A packet whose data does not match its CRC.
    Packet bad = packets.at(0);
    // Flipping one bit makes crc disagree with the packet's data, so the packet is refused.
    bad.crc ^= 1;
    QCOMPARE(host.ask(packetToJson(bad, "set", "1.1.0", 1)).value("type").toString(),
             QStringLiteral("nack"));
    // Packets on a 1.0.0 request do not exist.
    QCOMPARE(host.ask(packetToJson(packets.at(0), "set", "1.0.0", 1)).value("type").toString(),
             QStringLiteral("nack"));
    // A whole-payload CRC that does not match: refused, and refused again when resent.
    QList<Packet> wrongSet = packets;
    // Each packet gets the same wrong crc_set. The first packet is still acknowledged, because the
    // payload can only be checked once complete.
    for (Packet &p : wrongSet)
        p.crcSet ^= 0x10;
    QCOMPARE(host.ask(packetToJson(wrongSet.at(0), "set", "1.1.0", 2)).value("type").toString(),
             QStringLiteral("ack"));
    // The completing packet is refused every time it is resent; the set is never accepted.
    for (int attempt = 0; attempt < 3; ++attempt)
        QCOMPARE(host.ask(packetToJson(wrongSet.at(1), "set", "1.1.0", 2)).value("type").toString(),
                 QStringLiteral("nack"));
    // Packets of one set that disagree on the total.
    const QList<Packet> fresh = splitPayload(mp::packJson(doc), 11);
    QCOMPARE(host.ask(packetToJson(fresh.at(0), "set", "1.1.0", 3)).value("type").toString(),
             QStringLiteral("ack"));
    Packet mixed = fresh.at(1);
    // The second packet claims a total of 3 while the first of the same set said 2, so it is
    // refused.
    mixed.total = 3;
    mixed.idx = 3;
    QCOMPARE(host.ask(packetToJson(mixed, "set", "1.1.0", 3)).value("type").toString(),
             QStringLiteral("nack"));
    // A payload that is valid MessagePack but breaks the schema.
    const QList<Packet> typed = splitPayload(
        mp::packJson(QJsonObject{{"sensor", QJsonObject{{"pir", 3}}}, {"pad", certificate(600)}}), 8);
    QCOMPARE(host.ask(packetToJson(typed.at(0), "set", "1.1.0", 4)).value("type").toString(),
             QStringLiteral("ack"));
    QCOMPARE(host.ask(packetToJson(typed.at(1), "set", "1.1.0", 4)).value("type").toString(),
             QStringLiteral("nack"));
    // None of the refused transfers changed any setting.
    QCOMPARE(host.bar->state().value("settings").toObject(), before);
}

void TestBarModel::rebootAndFactoryReset()
{
    Host host({{"restart_ms", 2000}});
    host.ask(request("set", "1.1.0", 1, QJsonObject{{"network", QJsonObject{{"ip", "10.1.1.1"}}}}));
    // Byte command 0x21 with profile 3 requests the first restart.
    host.write("hid1", hex("2103"));
    QCOMPARE(host.restarts.size(), 1);

    // rbt true requests a restart and is acknowledged; other settings stay as set.
    const QJsonObject reboot{{"device", QJsonObject{{"settings", QJsonObject{{"rbt", true}}}}}};
    QCOMPARE(host.ask(request("set", "1.1.0", 2, reboot)).value("type").toString(),
             QStringLiteral("ack"));
    // Each restart carries the same scaled restart_ms.
    QCOMPARE(host.restarts, (QList<int>{scaledMs(2000), scaledMs(2000)}));
    QJsonObject s = host.bar->state().value("settings").toObject();
    QCOMPARE(at(s, "device.settings.rbt"), QJsonValue(false)); // an action, never stored
    QCOMPARE(at(s, "network.ip").toString(), QStringLiteral("10.1.1.1"));

    // A factory reset works under 1.0.0 too. It requests a restart and brings settings, uc_profile
    // and the byte GET_UC_PROFILE answer back to defaults.
    const QJsonObject reset{{"device", QJsonObject{{"settings", QJsonObject{{"fact_rst", true}}}}}};
    QCOMPARE(host.ask(request("set", "1.0.0", 3, reset)).value("type").toString(),
             QStringLiteral("ack"));
    QCOMPARE(host.restarts.size(), 3);
    s = host.bar->state().value("settings").toObject();
    QCOMPARE(at(s, "network.ip").toString(), QStringLiteral("192.168.10.57"));
    QCOMPARE(host.bar->state().value("uc_profile").toInt(), 0);
    QCOMPARE(host.write("hid1", hex("2001")).first().second, hex("2200"));
}

void TestBarModel::malformedRequests()
{
    Host host({});
    // Not MessagePack at all: nack with seq 0.
    const auto raw = host.write("hid2", hex("30c1") + QByteArray(1022, '\xff'));
    QCOMPARE(raw.size(), 1);
    QJsonObject reply;
    QVERIFY(decodeFrame(raw.first().second, kReplyReportId, &reply, nullptr));
    QCOMPARE(reply.value("type").toString(), QStringLiteral("nack"));
    // toInt(-1) makes a missing seq read as -1 and fail, so seq must be present and 0.
    QCOMPARE(reply.value("seq").toInt(-1), 0);
    // An unknown type, a SET without msg and a request without ver are each refused.
    QCOMPARE(host.ask(request("put", "1.1.0", 9)).value("type").toString(), QStringLiteral("nack"));
    QCOMPARE(host.ask(request("set", "1.1.0", 9)).value("type").toString(), QStringLiteral("nack"));
    QCOMPARE(host.ask(QJsonObject{{"type", "get"}, {"seq", 1}}).value("type").toString(),
             QStringLiteral("nack"));
    // Every reply, the nacks included, was a well-formed frame on hid2.
    QCOMPARE(host.badFrames, 0);
}

void TestBarModel::bootWindow()
{
    // A window long enough for the asks below to land inside it on a loaded machine.
    Host host({{"boot_nack_ms", 1500}, {"restart_ms", 50}});
    // The window is open as soon as the bar is created.
    QVERIFY(host.bar->state().value("boot_window").toBool());
    // Inside the window both 1.1.0 GET and SET are refused.
    QCOMPARE(host.ask(request("get", "1.1.0", 1)).value("type").toString(), QStringLiteral("nack"));
    QCOMPARE(host.ask(request("set", "1.1.0", 2, QJsonObject{{"sensor", QJsonObject{{"pir", false}}}}))
                 .value("type").toString(),
             QStringLiteral("nack"));
    // The 1.0.0 service is up from the start.
    QCOMPARE(host.ask(request("get", "1.0.0", 3)).value("type").toString(), QStringLiteral("resp"));
    // Retries the GET until the window has closed, for up to 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(host.ask(request("get", "1.1.0", 4)).value("type").toString(),
                              QStringLiteral("resp"), 20000);
    QVERIFY(!host.bar->state().value("boot_window").toBool());

    // A restart opens the window again, counted from the bar's return.
    host.write("hid1", hex("2401"));
    QCOMPARE(host.restarts.size(), 1);
    QCOMPARE(host.ask(request("get", "1.1.0", 5)).value("type").toString(), QStringLiteral("nack"));

    // A zero boot_nack_ms opens no window, so 1.1.0 answers at once.
    Host never({{"boot_nack_ms", 0}});
    QCOMPARE(never.ask(request("get", "1.1.0", 1)).value("type").toString(), QStringLiteral("resp"));
}

void TestBarModel::faultNack()
{
    Host host({});
    QString error;
    // With count 2, the next two JSON requests are refused whatever they ask.
    QVERIFY(host.bar->armFault("nack", {{"count", 2}}, &error));
    QCOMPARE(host.ask(request("get", "1.1.0", 1)).value("type").toString(), QStringLiteral("nack"));
    const QJsonObject set{{"sensor", QJsonObject{{"pir", false}}}};
    QCOMPARE(host.ask(request("set", "1.0.0", 2, set)).value("type").toString(),
             QStringLiteral("nack"));
    // The refused SET was not applied; pir keeps its default true.
    QCOMPARE(at(host.bar->state().value("settings").toObject(), "sensor.pir"), QJsonValue(true));
    QCOMPARE(host.ask(request("set", "1.0.0", 3, set)).value("type").toString(), QStringLiteral("ack"));
    // The third request is served, and the armed count has dropped to 0.
    QCOMPARE(host.bar->state().value("faults").toObject().value("nack").toInt(), 0);

    QVERIFY(!host.bar->armFault("melt", {}, &error));
    QCOMPARE(error, QStringLiteral("unknown fault"));
    // A negative count is refused.
    QVERIFY(!host.bar->armFault("nack", {{"count", -1}}, &error));
}

void TestBarModel::faultDropAck()
{
    Host host({{"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert",
                                                                 certificate(1500)}}}}}});
    QString error;
    // GET: the host's acknowledgement is lost; its resend gets the packet.
    QVERIFY(host.bar->armFault("drop_ack", {}, &error));
    const QJsonObject first = host.ask(request("get", "1.1.0", 1));
    QVERIFY(host.send(hostAck("1.1.0", 1, 1, first.value("seq_set"))).isEmpty());
    QCOMPARE(host.ask(hostAck("1.1.0", 1, 1, first.value("seq_set"))).value("idx").toInt(), 2);

    // SET: the bar keeps the packet but its acknowledgement is lost, twice.
    const QJsonObject doc{{"network", QJsonObject{{"auth_root_cert", certificate(600)}}}};
    const QList<Packet> packets = splitPayload(mp::packJson(doc), 42);
    QCOMPARE(packets.size(), 2);
    // With count 2, the bar's acks for both SET packets are lost, yet both packets are kept.
    QVERIFY(host.bar->armFault("drop_ack", {{"count", 2}}, &error));
    QVERIFY(host.send(packetToJson(packets.at(0), "set", "1.1.0", 9)).isEmpty());
    QVERIFY(host.send(packetToJson(packets.at(1), "set", "1.1.0", 9)).isEmpty());
    // Applied already; the resend of the last packet is acknowledged.
    QCOMPARE(at(host.bar->state().value("settings").toObject(), "network.auth_root_cert").toString(),
             certificate(600));
    QCOMPARE(host.ask(packetToJson(packets.at(1), "set", "1.1.0", 9)).value("type").toString(),
             QStringLiteral("ack"));
    // 3 is the one ack lost in the GET plus the two lost in the SET.
    QCOMPARE(host.bar->state().value("counters").toObject().value("acks_dropped").toInt(), 3);
}

void TestBarModel::faultCorruptCrc_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("whole payload") << "crc_set";
    QTest::newRow("one packet") << "crc";
}

void TestBarModel::faultCorruptCrc()
{
    QFETCH(QString, field);
    Host host({{"settings", QJsonObject{{"network", QJsonObject{{"auth_root_cert",
                                                                 certificate(1500)}}}}}});
    QString error;
    // Only the first GET after arming is corrupted; the second round must come back clean.
    QVERIFY(host.bar->armFault("corrupt_crc", {{"field", field}}, &error));
    for (int round = 0; round < 2; ++round) {
        const QJsonObject first = host.ask(request("get", "1.1.0", 10 + round));
        const QList<QJsonObject> packets = fetchPackets(host, first);
        QVERIFY(!packets.isEmpty());
        bool crcsOk = false;
        const QByteArray payload = joinPackets(packets, &crcsOk);
        // crc_set is checked against the crc32 of the joined data.
        const bool setOk = first.value("crc_set").toInteger() == qint64(crc32(payload));
        const bool corrupt = round == 0;
        // Per-packet CRCs fail only in the corrupted round when the field is "crc"; crc_set fails
        // only in that round when the field is "crc_set".
        QCOMPARE(crcsOk, !(corrupt && field == "crc"));
        QCOMPARE(setOk, !(corrupt && field == "crc_set"));
        // The data itself is intact either way.
        QJsonValue doc;
        QVERIFY(mp::unpack(payload, 0, &doc, nullptr, nullptr));
    }
    // Only the two CRC fields can be corrupted; "seq" is refused.
    QVERIFY(!host.bar->armFault("corrupt_crc", {{"field", "seq"}}, &error));
}

void TestBarModel::state()
{
    Host host({{"model", "sonra-t2-audio"}, {"schemas", QJsonArray{"1.0.0"}},
               {"fw_version", "1.5.0"}, {"git_sha", "00ff00ff"}, {"auto_update", 0}});
    // state() echoes the creation entry, and its settings document follows it.
    const QJsonObject s = host.bar->state();
    QCOMPARE(s.value("model").toString(), QStringLiteral("sonra-t2-audio"));
    QCOMPARE(s.value("schemas").toArray(), QJsonArray{"1.0.0"});
    QCOMPARE(s.value("fw_version").toString(), QStringLiteral("1.5.0"));
    QCOMPARE(s.value("git_sha").toString(), QStringLiteral("00ff00ff"));
    QCOMPARE(s.value("auto_update").toInt(), 0);
    // A T2 bar reports dot1x false.
    QCOMPARE(s.value("dot1x").toBool(), false);
    QCOMPARE(at(s.value("settings").toObject(), "device.info.fw").toString(),
             QStringLiteral("1.5.0"));
    // auto_update 0 shows up as wu false in the settings.
    QCOMPARE(at(s.value("settings").toObject(), "device.settings.wu"), QJsonValue(false));
    QCOMPARE(at(s.value("settings").toObject(), "device.info.mach").toInt(), 2);
}

QTEST_GUILESS_MAIN(TestBarModel)
#include "test_barmodel.moc"

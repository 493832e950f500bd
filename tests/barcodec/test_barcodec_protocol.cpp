// Exchanges of the bar against a scripted fake bar: retries, multi-packet GET and SET, the size
// rule for packets, byte commands, the schema probe, and that no secret reaches the log.
// Runs with ZVX_TIME_FACTOR=0.01: the 20 s exchange deadline takes 200 ms.

#include "devices/bar/barexchange.h"
#include "zorvimd/common.h"
#include "wire/barsettingsmessages.h"
#include "wire/largepackethandler.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QTest>

#include <functional>

using namespace zmd::bar;
using Packet = LargePacketHandler::PacketInfo;

namespace {

// Turns hex text into raw bytes, so hex("0304") gives the two bytes 0x03 0x04; byte commands and
// their replies are written this way throughout.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Builds a reply report the way the bar sends it: the reply report id, then the packed message,
// then kPadding bytes up to kFrameSize. An encoding longer than kFrameSize is left unpadded and
// makes a frame longer than kFrameSize.
QByteArray replyFrame(const QJsonObject &message)
{
    QByteArray f(1, char(kReplyReportId));
    f += packJsonObject(message);
    if (f.size() < kFrameSize)
        f.append(QByteArray(kFrameSize - f.size(), char(kPadding)));
    return f;
}

// Skips the report id byte and decodes the rest as a map, so it reads requests written by the
// protocol as well as frames made by replyFrame.
QJsonObject requestOf(const QByteArray &frame)
{
    return unpackMap(frame.constData() + 1, std::size_t(frame.size() - 1), true).object;
}

// One report as the protocol handed it to the transport; tests check the channel and the decoded
// request of each one.
struct Written {
    usb::hid::UsageType channel;
    QByteArray bytes;
    QJsonObject json() const { return requestOf(bytes); }
};

// A bar that answers each written report with the replies its responder returns; every wait
// takes up to three queued replies, as the HID layer does.
class FakeBar : public Transport
{
public:
    using Responder = std::function<QList<QByteArray>(usb::hid::UsageType, const QByteArray &)>;

    // Called once per successful write; its replies are queued in pending. When unset, writes
    // succeed and nothing ever answers.
    Responder respond;
    QList<Written> written;
    // Replies not yet taken by a wait, in arrival order; replies left over from one write can be
    // taken by a later wait.
    QList<QByteArray> pending;
    // Makes every write fail, but the attempt is still recorded in written, so tests can count the
    // retries.
    bool failWrites = false;
    // Reported through stopping(); exchangeStopsWhenDeviceGoes sets it before any call and expects
    // nothing to be written.
    bool stop = false;

    QString deviceId() const override { return QStringLiteral("3f5b:0401-1.4"); }
    bool stopping() const override { return stop; }
    // Records the report before anything else, so failed writes are counted too, then queues the
    // responder's replies.
    bool writeReport(usb::hid::UsageType channel, const QByteArray &report) override
    {
        written.append({channel, report});
        if (failWrites)
            return false;
        if (respond)
            pending += respond(channel, report);
        return true;
    }
    // Ignores the channel and the timeout and returns at once. Each reply it looks at is removed,
    // including ones whose start does not match the prefix, so a non-matching report ahead of the
    // real one is dropped. It gives up after three replies or when the queue runs empty, returning
    // an empty array.
    QByteArray waitForReport(usb::hid::UsageType, const QByteArray &prefix, int, const QString &) override
    {
        for (int i = 0; i < 3 && !pending.isEmpty(); ++i) {
            const QByteArray r = pending.takeFirst();
            if (r.startsWith(prefix))
                return r;
        }
        return {};
    }
    QList<QJsonObject> writtenJson() const
    {
        QList<QJsonObject> out;
        for (const Written &w : written)
            out.append(w.json());
        return out;
    }
};

// Copies "ver" and "seq" from the request so the reply belongs to that exchange; the tests change
// either field to fake a reply that does not.
QJsonObject answer(const QJsonObject &request, const char *type)
{
    return QJsonObject{{"ver", request.value("ver")}, {"seq", request.value("seq")}, {"type", type}};
}

// A settings document whose encoding takes several packets.
QJsonObject bigDocument()
{
    // The 2400-character certificate string accounts for most of the encoded size; multiPacketGet
    // relies on the result splitting into at least five packets.
    QJsonObject network{{"ip", "10.1.2.3"}, {"auth_mode", "peap"}, {"auth_root_cert", QString(2400, QLatin1Char('C'))}};
    QJsonArray mic;
    for (int i = 0; i < 27; ++i)
        mic.append(i * 0.25);
    return QJsonObject{{"network", network}, {"mic", QJsonObject{{"mic", mic}}}, {"audio", QJsonObject{{"an_in_g", 1.5}}}};
}

// The bar side of a multi-packet GET: packet 1 answers the "get", packet i + 1 answers the
// acknowledgement of i. The hooks may alter a packet before it goes out.
struct PacketServer {
    // The encoded document split with the packet-set id 0xC0FFEE01, which every acknowledgement
    // must echo as "seq_set".
    QList<Packet> packets;
    // Called with the outgoing packet and the number of acknowledgements seen so far; it may
    // change the packet or replace it.
    std::function<void(QJsonObject &packet, int ackCount)> tamper;
    // Counts every "ack" request, including repeated ones.
    int acks = 0;

    explicit PacketServer(const QJsonObject &doc) { packets = LargePacketHandler::splitPayload(packJsonObject(doc), 0xC0FFEE01u); }

    // A "get" is answered with packet 1 and an "ack" of index i with packet i + 1. Any other type,
    // or the acknowledgement of the last packet, gets no reply: with five packets, ack 5 gives
    // next = 6, which is above 5, so nothing is sent.
    QList<QByteArray> operator()(usb::hid::UsageType, const QByteArray &frame)
    {
        const QJsonObject req = requestOf(frame);
        const QString type = req.value("type").toString();
        int next = 0;
        if (type == "get")
            next = 1;
        else if (type == "ack")
            next = req.value("idx").toInt() + 1, ++acks;
        if (next < 1 || next > packets.size())
            return {};
        // The packet takes the request's sequence number, so each reply matches the
        // acknowledgement that asked for it.
        QJsonObject p = LargePacketHandler::packetToJson(packets[next - 1], "resp", "1.1.0", readSeq(req.value("seq")));
        if (tamper)
            tamper(p, acks);
        return {replyFrame(p)};
    }
};

} // namespace

class TestBarProtocol : public QObject
{
    Q_OBJECT
private slots:
    // These fakes stand in for the virtual bus: ZVX_TIME_FACTOR applies as it does there.
    void initTestCase() { zmd::allowTimeFactor(); }
    // Hides warnings from the bar_ and largePacket categories and every critical message, which
    // the failure cases trigger on purpose; secretsNeverLogged sets its own rules.
    void init() { QLoggingCategory::setFilterRules("bar_.warning=false\nlargePacket.warning=false\n*.critical=false"); }
    // Resets the filter rules so neither these nor the debug rules of secretsNeverLogged carry
    // over into the next test.
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void singleGetRetriesUntilValid();
    void exchangeGivesUpAtDeadline();
    void exchangeStopsWhenDeviceGoes();
    void multiPacketGet();
    void multiPacketGetAckCarriesSeq();
    void multiPacketGetFailures_data();
    void multiPacketGetFailures();
    void singleSet();
    void setSizeRule_data();
    void setSizeRule();
    void multiPacketSetRetries();
    void multiPacketSetGivesUp();
    void byteCommands();
    void schemaProbe_data();
    void schemaProbe();
    void secretsNeverLogged();
};

// Three bad replies each cost one more "get": a nack, a reply with another sequence number, and a
// frame too short to decode. The fourth reply is valid, so exactly four requests go out, each a
// full frame on the Aux channel with the protocol's schema version.
void TestBarProtocol::singleGetRetriesUntilValid()
{
    const QJsonObject settings{{"network", QJsonObject{{"ip", "10.0.0.2"}}}};
    FakeBar bar;
    int n = 0;
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        const QJsonObject req = requestOf(frame);
        switch (n++) {
        case 0: return {replyFrame(answer(req, "nack"))};
        case 1: { // stale reply of another request
            QJsonObject r = answer(req, "resp");
            // XOR with 0x80000000 flips only the top bit: the sequence number stays 32 bits wide
            // but no longer matches the request.
            r.insert("seq", qint64(readSeq(req.value("seq")) ^ 0x80000000u));
            r.insert("msg", QJsonObject{{"stale", true}});
            return {replyFrame(r)};
        }
        case 2: return {hex("3100")}; // too short to decode
        default: {
            QJsonObject r = answer(req, "resp");
            r.insert("msg", settings);
            return {replyFrame(r)};
        }
        }
    };
    BarSettingsProtocol protocol(bar, "1.0.0");
    QCOMPARE(protocol.getSettings(), settings);
    QCOMPARE(bar.written.size(), 4);
    for (const Written &w : bar.written) {
        QCOMPARE(w.channel, usb::hid::Aux);
        QCOMPARE(w.bytes.size(), kFrameSize);
        QCOMPARE(w.json().value("type").toString(), QStringLiteral("get"));
        QCOMPARE(w.json().value("ver").toString(), QStringLiteral("1.0.0"));
    }
}

// With the time factor, the 20 s deadline is 200 ms, well under the 10 s bound checked here. The
// silent bar leaves getSettings empty after more than five sends.
void TestBarProtocol::exchangeGivesUpAtDeadline()
{
    FakeBar bar; // never answers
    BarSettingsProtocol protocol(bar, "1.1.0");
    QElapsedTimer t;
    t.start();
    QVERIFY(protocol.getSettings().isEmpty());
    QVERIFY2(bar.written.size() > 5, "the request is sent again after each pause");
    QVERIFY(t.elapsed() < 10000);

    FakeBar failing;
    failing.failWrites = true;
    int calls = 0;
    // The validator counts its calls and accepts anything, so a zero count proves no reply reached
    // validation while every write failed.
    QVERIFY(!hidGetWithRetry(failing, hex("0304"), kGetFwVersion.reply, usb::hid::Primary,
                             [&](const QByteArray &) { return ++calls, true; }, 250, "GET_FW_VERSION"));
    QCOMPARE(calls, 0);
    QVERIFY(failing.written.size() > 5);
}

// With stopping() already true, neither the JSON GET nor the byte command writes a single report,
// and both return empty.
void TestBarProtocol::exchangeStopsWhenDeviceGoes()
{
    FakeBar bar;
    bar.stop = true;
    BarSettingsProtocol protocol(bar, "1.1.0");
    QVERIFY(protocol.getSettings().isEmpty());
    QVERIFY(protocol.getFwInfo().isEmpty());
    QVERIFY(bar.written.isEmpty());
}

// The reply to the first acknowledgement is packet 1 again. The protocol must drop it and send ack
// 1 once more; the server then counts a second ack and sends packet 2. For n packets, the acks
// sent are 1, 1, 2, …, n.
void TestBarProtocol::multiPacketGet()
{
    const QJsonObject doc = bigDocument();
    PacketServer server(doc);
    QVERIFY(server.packets.size() >= 5);
    // The first acknowledgement is answered with packet 1 again: ignored, the ack repeated.
    server.tamper = [&](QJsonObject &p, int acks) {
        // acks equals 1 only while answering the first acknowledgement, so the duplicate happens
        // exactly once.
        if (acks == 1 && p.value("idx").toInt() == 2)
            p = LargePacketHandler::packetToJson(server.packets[0], "resp", "1.1.0", readSeq(p.value("seq")));
    };
    FakeBar bar;
    bar.respond = std::ref(server);
    BarSettingsProtocol protocol(bar, "1.1.0");
    QCOMPARE(protocol.getSettings(), doc);

    const QList<QJsonObject> sent = bar.writtenJson();
    // Every acknowledgement must carry the sequence number of the opening "get" and the packet-set
    // id chosen by the server.
    const quint32 seq = readSeq(sent.first().value("seq"));
    QList<int> ackIdx;
    for (const QJsonObject &m : sent.mid(1)) {
        QCOMPARE(m.value("type").toString(), QStringLiteral("ack"));
        QCOMPARE(readSeq(m.value("seq")), seq);
        QCOMPARE(readSeq(m.value("seq_set")), 0xC0FFEE01u);
        ackIdx.append(m.value("idx").toInt());
    }
    const int total = int(server.packets.size());
    QList<int> expected{1, 1};
    for (int i = 2; i <= total; ++i)
        expected.append(i);
    QCOMPARE(ackIdx, expected); // ack 1 repeated, then each index, the last one final
}

// 4000000001 is above 2^31 = 2147483648, so a signed 32-bit value could not hold it. The call
// starts from packet 1 as if the "get" had already been answered, so only acknowledgements are
// written: one per packet, the last one answered by silence.
void TestBarProtocol::multiPacketGetAckCarriesSeq()
{
    // A sequence number above 2^31 travels unchanged in every acknowledgement.
    const QJsonObject doc = bigDocument();
    PacketServer server(doc);
    FakeBar bar;
    bar.respond = std::ref(server);
    BarSettingsProtocol protocol(bar, "1.1.0");
    const QJsonObject first = LargePacketHandler::packetToJson(server.packets[0], "resp", "1.1.0", 4000000001u);
    QCOMPARE(protocol.receiveMultiPacketResponse_(first), doc);
    QCOMPARE(bar.written.size(), server.packets.size());
    for (const QJsonObject &m : bar.writtenJson())
        QCOMPARE(m.value("seq").toInteger(), qint64(4000000001LL));
}

// Each fault must leave getSettings empty. Only packets 2 or 3 are altered, except in "total",
// which alters every packet.
void TestBarProtocol::multiPacketGetFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("corrupted packet CRC") << "crc";
    QTest::newRow("corrupted payload (packet CRC recomputed)") << "crc_set";
    QTest::newRow("packet never arrives") << "silent";
    QTest::newRow("total above the cap") << "total";
    QTest::newRow("foreign packet set") << "seq_set";
}

void TestBarProtocol::multiPacketGetFailures()
{
    QFETCH(QString, fault);
    PacketServer server(bigDocument());
    server.tamper = [&](QJsonObject &p, int) {
        const int idx = p.value("idx").toInt();
        // Flipping the low bit of packet 3's CRC makes it disagree with that packet's data.
        if (fault == "crc" && idx == 3)
            p.insert("crc", qint64(p.value("crc").toInteger() ^ 1));
        // The payload of packet 2 changes and its packet CRC is recomputed, so the per-packet
        // check still passes and the damage has to be caught after reassembly.
        if (fault == "crc_set" && idx == 2) {
            QByteArray data = QByteArray::fromBase64(p.value("msg").toString().toLatin1());
            data[0] = char(data[0] ^ 1);
            p.insert("msg", QString::fromLatin1(data.toBase64()));
            p.insert("crc", qint64(LargePacketHandler::calculateCRC32(data)));
        }
        if (fault == "silent" && idx == 3)
            p = QJsonObject();
        if (fault == "total")
            p.insert("total", 100000);
        if (fault == "seq_set" && idx == 2)
            p.insert("seq_set", 1);
    };
    FakeBar bar;
    bar.respond = std::ref(server);
    BarSettingsProtocol protocol(bar, "1.1.0");
    QVERIFY(protocol.getSettings().isEmpty());
    // Packet 1 already claims 100000 packets, so the protocol stops before sending any
    // acknowledgement; only the "get" is written.
    if (fault == "total")
        QCOMPARE(bar.written.size(), 1); // no acknowledgement for an oversized set
}

// The first reply to the "set" has type "resp", which is not accepted, so the request is sent a
// second time and the "ack" ends the exchange.
void TestBarProtocol::singleSet()
{
    const QJsonObject settings{{"time", QJsonObject{{"ntp", true}, {"tz", "Europe/Oslo"}}}};
    FakeBar bar;
    int n = 0;
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        const QJsonObject req = requestOf(frame);
        return {replyFrame(answer(req, n++ == 0 ? "resp" : "ack"))}; // wrong type first
    };
    BarSettingsProtocol protocol(bar, "1.0.0");
    QString error;
    QVERIFY2(protocol.setSettings(settings, &error), qPrintable(error));
    QCOMPARE(bar.written.size(), 2);
    const QJsonObject sent = bar.written.last().json();
    QCOMPARE(sent.value("type").toString(), QStringLiteral("set"));
    QCOMPARE(sent.value("msg").toObject(), settings);
}

void TestBarProtocol::setSizeRule_data()
{
    QTest::addColumn<QString>("schema");
    QTest::addColumn<int>("floats");
    QTest::addColumn<bool>("packets");
    QTest::addColumn<bool>("ok");
    // 0.5 is 3 characters of JSON text but 9 bytes of MessagePack: 200 of them make a compact
    // JSON text below 1023 bytes whose encoding is far above.
    QTest::newRow("1.1.0 small") << "1.1.0" << 10 << false << true;
    QTest::newRow("1.1.0 encoding above one frame") << "1.1.0" << 200 << true << true;
    QTest::newRow("1.0.0 small") << "1.0.0" << 10 << false << true;
    QTest::newRow("1.0.0 too large: refused, nothing sent") << "1.0.0" << 200 << false << false;
}

void TestBarProtocol::setSizeRule()
{
    QFETCH(QString, schema);
    QFETCH(int, floats);
    QFETCH(bool, packets);
    QFETCH(bool, ok);
    QJsonArray values;
    for (int i = 0; i < floats; ++i)
        values.append(0.5);
    const QJsonObject settings{{"mic", QJsonObject{{"mic", values}}}};
    // This checks that the size rule counts encoded bytes, not JSON text. 200 × 0.5 is about 200 ×
    // 4 = 800 characters of compact JSON, but 200 × 9 = 1800 bytes of MessagePack, which is above
    // 1023.
    if (floats == 200) {
        QVERIFY(QJsonDocument(buildSetMessage(schema, settings)).toJson(QJsonDocument::Compact).size() < 1023);
        QVERIFY(packJsonObject(buildSetMessage(schema, settings)).size() > 1023);
    }

    FakeBar bar;
    // Acknowledges every write, single frame or packet, so only the size rule decides what is
    // sent.
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        return {replyFrame(answer(requestOf(frame), "ack"))};
    };
    BarSettingsProtocol protocol(bar, schema);
    QString error;
    QCOMPARE(protocol.setSettings(settings, &error), ok);
    if (!ok) {
        QVERIFY(bar.written.isEmpty());
        QVERIFY2(error.contains(QLatin1String("1.0.0")), qPrintable(error));
        return;
    }
    const QList<QJsonObject> sent = bar.writtenJson();
    if (!packets) {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("msg").toObject(), settings);
        return;
    }
    QList<Packet> received;
    // Every packet of one SET is a "set" of schema 1.1.0 sharing the first packet's sequence
    // number.
    for (const QJsonObject &m : sent) {
        QCOMPARE(m.value("type").toString(), QStringLiteral("set"));
        QCOMPARE(m.value("ver").toString(), QStringLiteral("1.1.0"));
        QCOMPARE(readSeq(m.value("seq")), readSeq(sent.first().value("seq")));
        received.append(LargePacketHandler::packetFromJson(m));
    }
    // For this settings object the encoding splits into exactly four packets; reassembling them
    // must give back the settings map alone.
    QCOMPARE(received.size(), 4);
    const QByteArray payload = LargePacketHandler::reassembleMessage(received);
    QCOMPARE(unpackMap(payload.constData(), std::size_t(payload.size()), false).object, settings);
}

void TestBarProtocol::multiPacketSetRetries()
{
    const QJsonObject doc = bigDocument();
    FakeBar bar;
    int packet2 = 0;
    // Packet 2 is answered first with a nack and then with busy (packet2 becomes 1, then 2), and
    // is acknowledged on its third send. The indices written are therefore 1, 2, 2, 2, 3, …,
    // total.
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        const QJsonObject req = requestOf(frame);
        if (req.value("idx").toInt() == 2 && packet2++ < 2)
            return {replyFrame(answer(req, packet2 == 1 ? "nack" : "busy"))};
        return {replyFrame(answer(req, "ack"))};
    };
    BarSettingsProtocol protocol(bar, "1.1.0");
    QVERIFY(protocol.setSettings(doc));
    QList<int> indices;
    for (const QJsonObject &m : bar.writtenJson())
        indices.append(m.value("idx").toInt());
    const int total = bar.writtenJson().first().value("total").toInt();
    QList<int> expected{1, 2, 2, 2};
    for (int i = 3; i <= total; ++i)
        expected.append(i);
    QCOMPARE(indices, expected);
}

// Only packet 1 is ever acknowledged. A set of indices is used because the number of resends of
// packet 2 is left open; the test checks that packet 3 is never sent and that an error is
// reported.
void TestBarProtocol::multiPacketSetGivesUp()
{
    FakeBar bar;
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        const QJsonObject req = requestOf(frame);
        return {replyFrame(answer(req, req.value("idx").toInt() == 1 ? "ack" : "nack"))};
    };
    BarSettingsProtocol protocol(bar, "1.1.0");
    QString error;
    QVERIFY(!protocol.setSettings(bigDocument(), &error));
    QVERIFY(!error.isEmpty());
    QSet<int> indices;
    for (const QJsonObject &m : bar.writtenJson())
        indices.insert(m.value("idx").toInt());
    QCOMPARE(indices, (QSet<int>{1, 2})); // stops at the packet that was never acknowledged
}

void TestBarProtocol::byteCommands()
{
    FakeBar bar;
    int ucAsked = 0;
    // Byte commands keyed by request bytes and channel. The "2103" and "2401" cases match any
    // channel.
    bar.respond = [&](usb::hid::UsageType ch, const QByteArray &r) -> QList<QByteArray> {
        if (r == hex("0304") && ch == usb::hid::Primary)
            return {hex("2201"), hex("04010b03")}; // an unrelated report first
        if (r == hex("0308") && ch == usb::hid::Primary)
            return {hex("0500a1b2c3")};
        if (r == hex("2001") && ch == usb::hid::Secondary)
            return {++ucAsked < 3 ? hex("2207") : hex("2202")};
        if (r == hex("2301") && ch == usb::hid::Secondary)
            return {hex("2501")};
        if (r == hex("2103"))
            return {hex("2203")};
        // The write succeeds but is never answered; writeWuStatus reports this through acked.
        if (r == hex("2401"))
            return {};
        return {};
    };
    BarSettingsProtocol protocol(bar);
    const QVariantMap info = protocol.getFwInfo();
    QCOMPARE(info.value("fw_version").toString(), QStringLiteral("1.11.3"));
    QCOMPARE(info.value("git_sha").toString(), QStringLiteral("00a1b2c3"));
    QCOMPARE(protocol.getUcProfile(), 2);
    QCOMPARE(ucAsked, 3); // 7 is not a UC profile: asked again
    QCOMPARE(protocol.getWuStatus(), 1);
    QVERIFY(protocol.writeUcProfile(3));
    // A profile one byte cannot hold is refused, not cut to another profile.
    const auto writesBefore = bar.written.size();
    QVERIFY(!protocol.writeUcProfile(256 + 3));
    QVERIFY(!protocol.writeUcProfile(-1));
    QCOMPARE(bar.written.size(), writesBefore);
    bool acked = true;
    QVERIFY(protocol.writeWuStatus(true, &acked)); // written counts, even unanswered
    QVERIFY(!acked);
    // The DFU command is checked only by its written bytes; the responder gives it no reply.
    QVERIFY(protocol.writeStartDfuMode());
    QCOMPARE(bar.written.last().bytes, hex("0301"));

    // With no responder, getUcProfile returns kNotAvailable and getFwInfo returns an empty map.
    FakeBar silent;
    BarSettingsProtocol none(silent);
    QCOMPARE(none.getUcProfile(), kNotAvailable);
    QVERIFY(none.getFwInfo().isEmpty());
}

// The probe maps "resp" to Supported and "nack" to NotSupported; another type or silence gives
// NoResponse.
void TestBarProtocol::schemaProbe_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("result");
    QTest::newRow("resp") << "resp" << int(SchemaTestResult::Supported);
    QTest::newRow("nack") << "nack" << int(SchemaTestResult::NotSupported);
    QTest::newRow("other") << "ack" << int(SchemaTestResult::NoResponse);
    QTest::newRow("silent") << "" << int(SchemaTestResult::NoResponse);
}

void TestBarProtocol::schemaProbe()
{
    QFETCH(QString, type);
    QFETCH(int, result);
    FakeBar bar;
    // Every reply carries sequence number 0 whatever the request sent, and the given type; an
    // empty type means no reply at all.
    bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
        if (type.isEmpty())
            return {};
        QJsonObject r = answer(requestOf(frame), "");
        r.insert("type", type);
        r.insert("seq", 0);
        return {replyFrame(r)};
    };
    BarSettingsProtocol protocol(bar, "1.0.0");
    // The probe is sent with the probed version 1.1.0, not the protocol's own 1.0.0, and is
    // written exactly once in every case.
    QCOMPARE(int(protocol.testSchemaVersion("1.1.0")), result);
    QCOMPARE(bar.written.size(), 1); // written once, no retries
    QCOMPARE(bar.written.first().json().value("ver").toString(), QStringLiteral("1.1.0"));
}

namespace {
// Guards logLines, since Qt can call the message handler from any thread.
QMutex logMutex;
QStringList logLines;
void collect(QtMsgType, const QMessageLogContext &ctx, const QString &msg)
{
    QMutexLocker lock(&logMutex);
    logLines.append(QString::fromLatin1(ctx.category) + QLatin1Char(' ') + msg);
}
} // namespace

// Secrets are placed under several key spellings ("auth_password", "password", "Api_TOKEN",
// "apiToken") and travel through a multi-packet GET, SET and GET with both schemas, and a reply
// that fails to decode. The log must show "[REDACTED]" and at least one "tx [" line, and no secret
// in plain text, in hex, or in space-separated hex.
void TestBarProtocol::secretsNeverLogged()
{
    const QStringList secrets{"hunter2-pass", "s3cr3t-value", "tok-123456"};
    QJsonObject doc = bigDocument();
    QJsonObject network = doc.value("network").toObject();
    network.insert("auth_password", secrets[0]);
    doc.insert("network", network);
    doc.insert("control", QJsonObject{{"password", secrets[1]}, {"enabled", true}});
    doc.insert("Api_TOKEN", secrets[2]);
    QJsonObject small{{"control", QJsonObject{{"password", secrets[1]}}}, {"apiToken", secrets[2]}};

    // Turns on every debug category so any dump of traffic would reach collect.
    QLoggingCategory::setFilterRules("*.debug=true");
    logLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    {
        PacketServer server(doc); // multi-packet GET carrying the secrets
        FakeBar bar;
        bar.respond = std::ref(server);
        BarSettingsProtocol protocol(bar, "1.1.0");
        QCOMPARE(protocol.getSettings(), doc);
    }
    for (const char *schema : {"1.1.0", "1.0.0"}) { // multi-packet and single-frame SET and GET
        FakeBar bar;
        bar.respond = [&](usb::hid::UsageType, const QByteArray &frame) -> QList<QByteArray> {
            const QJsonObject req = requestOf(frame);
            QJsonObject r = answer(req, req.value("type") == "get" ? "resp" : "ack");
            if (req.value("type") == "get")
                r.insert("msg", small);
            return {replyFrame(r)};
        };
        BarSettingsProtocol protocol(bar, schema);
        // With 1.1.0 the large document goes out as packets; with 1.0.0 only the small one is
        // sent, since the large one would be refused. The result is not checked here.
        protocol.setSettings(QString(schema) == "1.1.0" ? doc : small);
        QCOMPARE(protocol.getSettings(), small);
    }
    {
        // A reply that fails to decode is still not dumped byte by byte.
        FakeBar bar;
        bar.respond = [&](usb::hid::UsageType, const QByteArray &) -> QList<QByteArray> {
            QByteArray broken = replyFrame(QJsonObject{{"password", secrets[0]}, {"type", "resp"}});
            // Overwrites the first byte after the report id, which starts the map, so the reply no
            // longer decodes while the secret stays inside it.
            broken[1] = char(0xC1);
            return {broken};
        };
        BarSettingsProtocol protocol(bar, "1.0.0");
        QVERIFY(protocol.getSettings().isEmpty());
    }
    // Restored before any check, so a failing QVERIFY cannot leave collect installed.
    qInstallMessageHandler(previous);

    const QString all = logLines.join(QLatin1Char('\n'));
    QVERIFY(all.contains(QLatin1String("[REDACTED]")));
    QVERIFY(all.contains(QLatin1String("tx [")));
    for (const QString &secret : secrets) {
        QVERIFY2(!all.contains(secret), qPrintable(secret));
        QVERIFY2(!all.contains(QString::fromLatin1(secret.toUtf8().toHex())), qPrintable(secret));
        QVERIFY2(!all.contains(QString::fromLatin1(secret.toUtf8().toHex(' '))), qPrintable(secret));
    }
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestBarProtocol)
#include "test_barcodec_protocol.moc"

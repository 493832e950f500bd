// Golden bytes of the emulator's own bar codecs: CRC-32, MessagePack, JSON frames, packets.
#include "barwire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace barsim;

namespace {

// Turns hex text into the raw bytes the golden rows compare against, so "cd0100" becomes the three
// bytes 0xcd 0x01 0x00.
QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

// If the text is not valid JSON the wrapped array is empty, and at(0) then yields an Undefined
// value instead of failing loudly.
QJsonValue parse(const char *json)
{
    // Wrap so that scalars parse too.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + json + "]");
    return doc.array().at(0);
}

// Builds the long strings used to hit the MessagePack length boundaries at 31, 32, 256, 65536 and
// 1017 characters.
QString repeated(char c, int n) { return QString(n, QLatin1Char(c)); }

} // namespace

// Qt Test runs each private slot as a test function; a slot named X_data declares columns and
// rows, and X then runs once per row, reading that row's values with QFETCH.
class TestBarWire : public QObject
{
    Q_OBJECT
private slots:
    void crc32_data();
    void crc32();

    void packJson_data();
    void packJson();
    void writerExtras();
    void unpackValid_data();
    void unpackValid();
    void unpackMalformed_data();
    void unpackMalformed();

    void frameGolden();
    void frameLimits();
    void frameDecodeErrors();

    void splitPayload_data();
    void splitPayload();
    void packetJson();
    void packetFromJsonErrors_data();
    void packetFromJsonErrors();

    void timeScaling();
};

// The "123456789" row's 0xCBF43926 is the standard check value of the reflected CRC-32 with
// all-ones start and final XOR, which is also why empty input yields 0.
void TestBarWire::crc32_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("crc");
    QTest::newRow("check string") << QByteArray("123456789") << 0xCBF43926u;
    QTest::newRow("empty") << QByteArray() << 0u;
    QTest::newRow("a") << QByteArray("a") << 0xE8B7BE43u;
    QTest::newRow("fox") << QByteArray("The quick brown fox jumps over the lazy dog") << 0x414FA339u;
    QTest::newRow("four zero bytes") << QByteArray(4, '\0') << 0x2144DF1Cu;
}

void TestBarWire::crc32()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, crc);
    // The namespace qualifier is required because the slot named crc32 hides the free function
    // inside the class.
    QCOMPARE(barsim::crc32(data), crc);
}

// Rows pin the smallest-form rule: non-negative integers use fixint up to 127, then uint8, uint16,
// uint32 and uint64; negatives use fixint down to -32, then int8, int16, int32 and int64; each
// boundary appears on both sides.
void TestBarWire::packJson_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("nil") << QJsonValue(QJsonValue::Null) << hex("c0");
    QTest::newRow("false") << QJsonValue(false) << hex("c2");
    QTest::newRow("true") << QJsonValue(true) << hex("c3");
    QTest::newRow("0") << QJsonValue(0) << hex("00");
    QTest::newRow("127") << QJsonValue(127) << hex("7f");
    QTest::newRow("128") << QJsonValue(128) << hex("cc80");
    QTest::newRow("255") << QJsonValue(255) << hex("ccff");
    QTest::newRow("256") << QJsonValue(256) << hex("cd0100");
    QTest::newRow("65535") << QJsonValue(65535) << hex("cdffff");
    QTest::newRow("65536") << QJsonValue(65536) << hex("ce00010000");
    // Values past the int range are built as qint64 so the literal does not overflow an int
    // constructor.
    QTest::newRow("uint32 max") << QJsonValue(qint64(4294967295)) << hex("ceffffffff");
    QTest::newRow("2^32") << QJsonValue(qint64(4294967296)) << hex("cf0000000100000000");
    QTest::newRow("int64 max") << QJsonValue(qint64(9223372036854775807))
                               << hex("cf7fffffffffffffff");
    // 2^63 does not fit qint64, so it is given as a double; being integral and within uint64, it
    // still packs as uint64 (cf) rather than float64.
    QTest::newRow("2^63 as double") << QJsonValue(9223372036854775808.0)
                                    << hex("cf8000000000000000");
    QTest::newRow("-1") << QJsonValue(-1) << hex("ff");
    QTest::newRow("-32") << QJsonValue(-32) << hex("e0");
    QTest::newRow("-33") << QJsonValue(-33) << hex("d0df");
    QTest::newRow("-128") << QJsonValue(-128) << hex("d080");
    QTest::newRow("-129") << QJsonValue(-129) << hex("d1ff7f");
    QTest::newRow("-32768") << QJsonValue(-32768) << hex("d18000");
    QTest::newRow("-32769") << QJsonValue(-32769) << hex("d2ffff7fff");
    QTest::newRow("int32 min") << QJsonValue(qint64(-2147483648LL)) << hex("d280000000");
    QTest::newRow("int32 min - 1") << QJsonValue(qint64(-2147483649LL))
                                   << hex("d3ffffffff7fffffff");
    // An integral double packs as an integer, so 3.0 is the single byte 03 and -0.0 collapses to
    // 00.
    QTest::newRow("integral double") << QJsonValue(3.0) << hex("03");
    QTest::newRow("negative zero") << QJsonValue(-0.0) << hex("00");
    QTest::newRow("1.5") << QJsonValue(1.5) << hex("cb3ff8000000000000");
    QTest::newRow("-0.5") << QJsonValue(-0.5) << hex("cbbfe0000000000000");
    // 1e20 is integral but above uint64's maximum of about 1.8e19, so it falls back to float64
    // (cb).
    QTest::newRow("1e20 beyond uint64") << QJsonValue(1e20) << hex("cb4415af1d78b58c40");
    QTest::newRow("empty str") << QJsonValue(QString()) << hex("a0");
    QTest::newRow("str a") << QJsonValue(QStringLiteral("a")) << hex("a161");
    // The length prefix counts UTF-8 bytes, not characters: é is c3a9 and € is e282ac, 2 + 3 = 5
    // bytes, hence a5.
    QTest::newRow("str utf8 bytes counted") << QJsonValue(QStringLiteral("\u00e9\u20ac"))
                                            << hex("a5c3a9e282ac");
    // 31 bytes is the largest fixstr (bf); 32 needs str8, 256 is the first length needing str16,
    // and 65536 the first needing str32.
    QTest::newRow("str 31") << QJsonValue(repeated('x', 31))
                            << hex("bf") + QByteArray(31, 'x');
    QTest::newRow("str8 32") << QJsonValue(repeated('x', 32))
                             << hex("d920") + QByteArray(32, 'x');
    QTest::newRow("str16 256") << QJsonValue(repeated('x', 256))
                               << hex("da0100") + QByteArray(256, 'x');
    QTest::newRow("str32 65536") << QJsonValue(repeated('x', 65536))
                                 << hex("db00010000") + QByteArray(65536, 'x');
    QTest::newRow("empty array") << parse("[]") << hex("90");
    QTest::newRow("array") << parse("[1,\"a\",null]") << hex("9301a161c0");
    // Sixteen elements is one past fixarray's limit of 15, so the header becomes array16: dc
    // followed by the count 0x0010.
    QByteArray sixteen = hex("dc0010") + QByteArray(16, '\x01');
    QTest::newRow("array16") << parse("[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]") << sixteen;
    QTest::newRow("empty map") << parse("{}") << hex("80");
    // Keys come out sorted, "a" before "b", regardless of their order in the JSON text, because
    // QJsonObject keeps its keys sorted.
    QTest::newRow("map") << parse("{\"b\":[true],\"a\":1}") << hex("82a16101a16291c3");
    QTest::newRow("nested map") << parse("{\"n\":{\"x\":-1.5}}")
                                << hex("81a16e81a178cbbff8000000000000");
    // Sixteen keys "ka" to "kp", each packed as a2 6b <letter> followed by value 00; sixteen
    // entries exceed fixmap's 15, so the header is map16 de0010.
    QJsonObject wide;
    QByteArray wideBytes = hex("de0010");
    for (int i = 0; i < 16; ++i) {
        const QString k = QStringLiteral("k%1").arg(QChar(u'a' + i));
        wide.insert(k, 0);
        wideBytes += hex("a26b") + char('a' + i) + hex("00");
    }
    QTest::newRow("map16") << QJsonValue(wide) << wideBytes;
}

void TestBarWire::packJson()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, bytes);
    // Comparing the hex forms makes a failure message show readable bytes instead of raw binary.
    QCOMPARE(mp::packJson(value).toHex(), bytes.toHex());

    // Decoding the golden bytes gives the value back, consuming every byte.
    QJsonValue back;
    // Starting at -1 proves that unpack really wrote the end offset, since no row is that short.
    int end = -1;
    QString error;
    QVERIFY2(mp::unpack(bytes, 0, &back, &end, &error), qPrintable(error));
    QCOMPARE(end, bytes.size());
    // Double rows are compared numerically, because an integral double such as 3.0 is stored as
    // byte 03 and comes back as an integer value.
    if (value.isDouble())
        QCOMPARE(back.toDouble(), value.toDouble());
    else
        QCOMPARE(back, value);
}

void TestBarWire::writerExtras()
{
    // Forms the JSON walk never writes but the bar may receive.
    mp::Writer w;
    w.bin(hex("0102"));
    w.float32(1.5f);
    w.bin(QByteArray(256, 'b'));
    // The first nine bytes are bin8 c4 02 0102 (four bytes) followed by float32 ca 3fc00000 (five
    // bytes), 1.5 being 0x3fc00000 in single precision.
    QCOMPARE(w.bytes().left(9).toHex(), QByteArray("c4020102ca3fc00000"));
    // A 256-byte blob is too long for bin8's one-byte length, so it gets bin16: c5 and the length
    // 0x0100.
    QCOMPARE(w.bytes().mid(9, 3).toHex(), QByteArray("c50100"));
}

// Rows cover forms the packer never emits: bin comes back as a Base64 string, non-minimal integer
// and container forms are accepted, and "end" is the offset just past the first item.
void TestBarWire::unpackValid_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("end");
    QTest::newRow("bin as base64") << hex("c4020102") << QJsonValue(QStringLiteral("AQI=")) << 4;
    QTest::newRow("bin16") << hex("c5000161") << QJsonValue(QStringLiteral("YQ==")) << 4;
    QTest::newRow("float32") << hex("ca3fc00000") << QJsonValue(1.5) << 5;
    // 2^64-1 does not fit qint64, so it decodes to the nearest double instead of an integer.
    QTest::newRow("uint64 beyond int64") << hex("cfffffffffffffffff")
                                         << QJsonValue(18446744073709551615.0) << 9;
    QTest::newRow("long form of small int") << hex("d20000002a") << QJsonValue(42) << 5;
    QTest::newRow("uint8 form") << hex("cc05") << QJsonValue(5) << 2;
    QTest::newRow("str8 short") << hex("d90161") << QJsonValue(QStringLiteral("a")) << 3;
    QTest::newRow("map32") << hex("df00000001a17801") << parse("{\"x\":1}") << 8;
    QTest::newRow("array32") << hex("dd00000001c3") << parse("[true]") << 6;
    // The padding after a message is another item; it is left alone.
    QTest::newRow("trailing padding") << hex("81a161ffffffff") << parse("{\"a\":-1}") << 4;
    // Two entries with key "a" leave only the later value 2 in the object.
    QTest::newRow("repeated key: last wins") << hex("82a16101a16102") << parse("{\"a\":2}") << 7;
}

void TestBarWire::unpackValid()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonValue, value);
    QFETCH(int, end);
    QJsonValue back;
    int stop = -1;
    QString error;
    QVERIFY2(mp::unpack(bytes, 0, &back, &stop, &error), qPrintable(error));
    // The stop offset shows how much was consumed; in the padding row it is 4, leaving the ff
    // bytes after the map unread.
    QCOMPARE(stop, end);
    if (value.isDouble())
        QCOMPARE(back.toDouble(), value.toDouble());
    else
        QCOMPARE(back, value);
}

// The reason column is only a substring that must appear in the error text, not the whole message.
void TestBarWire::unpackMalformed_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "truncated";
    // 0xc1 is the one type byte MessagePack never assigns; d4 is fixext 1, an extension type the
    // decoder rejects.
    QTest::newRow("never used 0xc1") << hex("c1") << "unsupported";
    QTest::newRow("ext") << hex("d40100") << "unsupported";
    QTest::newRow("str8 short body") << hex("d90561") << "truncated";
    // left(3) keeps a3 6162, so the fixstr claims three bytes of body but only two remain.
    QTest::newRow("fixstr short body") << hex("a3616263").left(3) << "truncated";
    QTest::newRow("uint16 cut") << hex("cd01") << "truncated";
    QTest::newRow("float64 cut") << hex("cb3ff8") << "truncated";
    QTest::newRow("array missing element") << hex("9201") << "truncated";
    // The array32 count 0xffffffff far exceeds the single remaining byte, and the result is still
    // reported as truncation.
    QTest::newRow("array count lies") << hex("ddffffffff01") << "truncated";
    QTest::newRow("map count lies") << hex("deffff") << "truncated";
    QTest::newRow("map missing value") << hex("81a161") << "truncated";
    // A map key that is an integer (01) is refused, since JSON object keys must be strings.
    QTest::newRow("integer key") << hex("810102") << "key";
    // c3 starts a two-byte UTF-8 sequence, but 28 is not a continuation byte.
    QTest::newRow("bad utf8") << hex("a2c328") << "UTF-8";
    QTest::newRow("bin cut") << hex("c40501") << "truncated";
    // Eighty nested one-element array headers (0x91) around a nil exceed the decoder's nesting
    // limit.
    QTest::newRow("too deep") << QByteArray(80, '\x91') + hex("c0") << "deep";
}

void TestBarWire::unpackMalformed()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    // Seeding the output with a marker proves that a failed unpack leaves it unchanged; passing
    // nullptr for the end offset must also be accepted.
    QJsonValue out(QStringLiteral("untouched"));
    QString error;
    QVERIFY(!mp::unpack(bytes, 0, &out, nullptr, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(out, QJsonValue(QStringLiteral("untouched")));
}

void TestBarWire::frameGolden()
{
    const QJsonObject msg{{"ver", "1.0.0"}, {"seq", 7}, {"type", "get"}};
    const QByteArray frame = encodeFrame(kRequestReportId, msg);
    // The frame is the report ID byte 0x30, then the map with its keys sorted (seq, type, ver): 1
    // + 1 + 5 + 9 + 10 = 26 bytes.
    const QByteArray head = hex("30"
                                "83"
                                "a3736571" "07"
                                "a474797065" "a3676574"
                                "a3766572" "a5312e302e30");
    QCOMPARE(head.size(), 26);
    // Every frame is a fixed 1024 bytes, and the space after the message is filled with 0xff.
    QCOMPARE(frame.size(), 1024);
    QCOMPARE(frame.left(26).toHex(), head.toHex());
    QCOMPARE(frame.mid(26), QByteArray(1024 - 26, '\xff'));

    QJsonObject back;
    QString error;
    QVERIFY2(decodeFrame(frame, kRequestReportId, &back, &error), qPrintable(error));
    QCOMPARE(back, msg);

    // A message ending in -1 (0xff) is not eaten by its padding.
    const QJsonObject minusOne{{"amb", -1}};
    // -1 packs as ff, the same byte as the padding; decoding reads only the first item, so the
    // value is not confused with the fill.
    QVERIFY(decodeFrame(encodeFrame(kReplyReportId, minusOne), kReplyReportId, &back, &error));
    QCOMPARE(back, minusOne);
}

void TestBarWire::frameLimits()
{
    // map(1) + "s" + str16 header + body: 1 + 2 + 3 + 1017 = 1023 bytes.
    const QJsonObject full{{"s", repeated('z', 1017)}};
    const QByteArray frame = encodeFrame(kReplyReportId, full);
    // At exactly 1023 message bytes plus the report ID, the frame is full and its last byte is
    // still message data.
    QCOMPARE(frame.size(), 1024);
    QCOMPARE(frame.at(1023), 'z'); // no padding at all
    QJsonObject back;
    QVERIFY(decodeFrame(frame, kReplyReportId, &back, nullptr));
    QCOMPARE(back, full);

    // One more character makes the message 1024 bytes, one over the limit, and encodeFrame signals
    // this by returning an empty array.
    QVERIFY(encodeFrame(kReplyReportId, QJsonObject{{"s", repeated('z', 1018)}}).isEmpty());

    // Only the report ID and padding: a reply with nothing in it.
    QVERIFY(!decodeFrame(QByteArray(1, kReplyReportId) + QByteArray(1023, '\xff'), kReplyReportId,
                         &back, nullptr));
}

void TestBarWire::frameDecodeErrors()
{
    QJsonObject out;
    QString error;
    // An empty input has no report ID byte to check, so it fails.
    QVERIFY(!decodeFrame(QByteArray(), kRequestReportId, &out, &error));
    QVERIFY(!decodeFrame(encodeFrame(kReplyReportId, {{"a", 1}}), kRequestReportId, &out, &error));
    QCOMPARE(error, QStringLiteral("wrong report ID"));
    // The two-byte frame 3001 is rejected because its content is not a map, not because it is
    // shorter than 1024 bytes.
    QVERIFY(!decodeFrame(hex("3001"), kRequestReportId, &out, &error));
    QCOMPARE(error, QStringLiteral("message is not a map"));
    // The map announces two entries but stops after the key "a".
    QVERIFY(!decodeFrame(hex("3082a161"), kRequestReportId, &out, &error));
    QVERIFY(error.contains(QStringLiteral("truncated")));
}

// Payloads are cut into chunks of at most 512 bytes, and an empty payload yields no packets at
// all.
void TestBarWire::splitPayload_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("empty") << 0 << QList<int>{};
    QTest::newRow("1") << 1 << QList<int>{1};
    QTest::newRow("512") << 512 << QList<int>{512};
    QTest::newRow("513") << 513 << QList<int>{512, 1};
    QTest::newRow("1536") << 1536 << QList<int>{512, 512, 512};
}

void TestBarWire::splitPayload()
{
    QFETCH(int, size);
    QFETCH(QList<int>, sizes);
    QByteArray payload;
    // i * 7 is truncated to a char, so every chunk holds a varied, wrapping byte pattern rather
    // than a constant.
    for (int i = 0; i < size; ++i)
        payload.append(char(i * 7));
    const QList<Packet> packets = barsim::splitPayload(payload, 0xDEADBEEF);
    QCOMPARE(packets.size(), sizes.size());
    QByteArray joined;
    for (int i = 0; i < packets.size(); ++i) {
        const Packet &p = packets.at(i);
        // idx is one-based; every packet carries the same total and set sequence, its own chunk
        // CRC, and the CRC of the whole payload.
        QCOMPARE(p.idx, i + 1);
        QCOMPARE(p.total, sizes.size());
        QCOMPARE(p.seqSet, 0xDEADBEEFu);
        QCOMPARE(p.data.size(), sizes.at(i));
        QCOMPARE(p.crc, barsim::crc32(p.data));
        QCOMPARE(p.crcSet, barsim::crc32(payload));
        joined += p.data;
    }
    QCOMPARE(joined, payload);
}

void TestBarWire::packetJson()
{
    Packet p;
    p.idx = 2;
    p.total = 3;
    p.seqSet = 0xF0000001u; // beyond the signed 32-bit range
    p.data = QByteArray("123456789");
    p.crc = barsim::crc32(p.data);
    p.crcSet = 0x01020304u;
    const QJsonObject o = packetToJson(p, "resp", "1.1.0", QJsonValue(qint64(4000000000)));
    // "MTIzNDU2Nzg5" is the Base64 of "123456789", and crc is that string's check value 0xCBF43926
    // written as an integer.
    QCOMPARE(o.value("msg").toString(), QStringLiteral("MTIzNDU2Nzg5"));
    QCOMPARE(o.value("crc").toInteger(), qint64(0xCBF43926));
    QCOMPARE(o.value("seq_set").toInteger(), qint64(0xF0000001u));
    QCOMPARE(o.value("type").toString(), QStringLiteral("resp"));
    QCOMPARE(o.value("ver").toString(), QStringLiteral("1.1.0"));

    // Through a frame and back: numbers above 2^31 keep their unsigned value.
    QJsonObject wire;
    QVERIFY(decodeFrame(encodeFrame(kReplyReportId, o), kReplyReportId, &wire, nullptr));
    // 4000000000 exceeds the int32 maximum, so it must survive packing and unpacking as an
    // unsigned value rather than turning negative.
    QCOMPARE(wire.value("seq").toInteger(), qint64(4000000000));
    Packet back;
    QString error;
    QVERIFY2(packetFromJson(wire, &back, &error), qPrintable(error));
    QCOMPARE(back.idx, 2);
    QCOMPARE(back.total, 3);
    QCOMPARE(back.seqSet, p.seqSet);
    QCOMPARE(back.crc, p.crc);
    QCOMPARE(back.crcSet, p.crcSet);
    QCOMPARE(back.data, p.data);

    // CRCs may come as hexadecimal strings.
    QJsonObject hexCrc = o;
    hexCrc.insert("crc", "cbf43926");
    // Hex CRC strings need no leading zeros: "1020304" reads as 0x01020304.
    hexCrc.insert("crc_set", "1020304");
    QVERIFY(packetFromJson(hexCrc, &back, &error));
    QCOMPARE(back.crc, 0xCBF43926u);
    QCOMPARE(back.crcSet, 0x01020304u);
}

void TestBarWire::packetFromJsonErrors_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("reason");
    QTest::newRow("idx 0") << "idx" << QJsonValue(0) << "bad idx";
    // With total 3, idx 4 is out of range, and the error is reported against total.
    QTest::newRow("idx beyond total") << "idx" << QJsonValue(4) << "bad total";
    QTest::newRow("idx fraction") << "idx" << QJsonValue(1.5) << "bad idx";
    QTest::newRow("total missing") << "total" << QJsonValue(QJsonValue::Undefined) << "bad total";
    QTest::newRow("crc bool") << "crc" << QJsonValue(true) << "bad crc";
    QTest::newRow("crc not hex") << "crc" << QJsonValue("xyz") << "bad crc";
    QTest::newRow("crc negative") << "crc" << QJsonValue(-1) << "bad crc";
    // 2^32 is one more than the largest 32-bit CRC.
    QTest::newRow("crc_set too big") << "crc_set" << QJsonValue(qint64(1) << 32) << "bad crc_set";
    QTest::newRow("seq_set string") << "seq_set" << QJsonValue("zz") << "bad seq_set";
    QTest::newRow("msg not base64") << "msg" << QJsonValue("***") << "Base64";
    QTest::newRow("msg number") << "msg" << QJsonValue(5) << "not a string";
    // 513 decoded bytes are one more than the 512-byte chunk size used by splitPayload.
    QTest::newRow("msg too long") << "msg"
                                  << QJsonValue(QString::fromLatin1(QByteArray(513, 'a').toBase64()))
                                  << "longer";
}

void TestBarWire::packetFromJsonErrors()
{
    QFETCH(QString, field);
    QFETCH(QJsonValue, value);
    QFETCH(QString, reason);
    // The base object is a valid packet; each row changes exactly one field, and an Undefined
    // value removes that field instead of setting it.
    QJsonObject o{{"ver", "1.1.0"}, {"seq", 1},   {"type", "set"},   {"idx", 2},
                  {"total", 3},     {"seq_set", 9}, {"crc", 0},       {"crc_set", 0},
                  {"msg", "YQ=="}};
    if (value.isUndefined())
        o.remove(field);
    else
        o.insert(field, value);
    Packet p;
    QString error;
    QVERIFY(!packetFromJson(o, &p, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void TestBarWire::timeScaling()
{
    // The test runs with ZVX_TIME_FACTOR=0.25 (see CMakeLists.txt).
    if (qEnvironmentVariable("ZVX_TIME_FACTOR") != QLatin1String("0.25"))
        QSKIP("needs ZVX_TIME_FACTOR=0.25");
    QCOMPARE(timeFactor(), 0.25);
    // 15000 ms × 0.25 = 3750 ms.
    QCOMPARE(scaledMs(15000), 3750);
    // 2 × 0.25 = 0.5, which rounds up to 1.
    QCOMPARE(scaledMs(2), 1);  // rounds
    // 1 × 0.25 = 0.25 would round to 0, but any positive input is kept at 1 or more.
    QCOMPARE(scaledMs(1), 1);  // never below 1 ms
    // Zero and negative durations are returned unchanged and are not scaled.
    QCOMPARE(scaledMs(0), 0);
    QCOMPARE(scaledMs(-5), -5);
}

// The generated main uses a non-GUI application object; the moc include is required because this
// Q_OBJECT class is defined in the .cpp file itself.
QTEST_GUILESS_MAIN(TestBarWire)
#include "test_barwire.moc"

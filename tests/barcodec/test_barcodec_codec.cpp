// Golden-byte tables for the bar's frames, byte commands, packets and CRC, and the pure parts of
// the settings messages (validation, flat view, redaction).

#include "wire/barframing.h"
#include "wire/barsettingsmessages.h"
#include "wire/largepackethandler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

using namespace zmd::bar;
using Packet = LargePacketHandler::PacketInfo;

namespace {

// Turns a hex literal into raw bytes so the golden tables can be written as text.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Copies the byte vector that encodeFrame returns into a QByteArray, so frames can be compared and
// passed to decodeReply; an empty vector gives an empty array.
QByteArray frameBytes(const std::vector<unsigned char> &f)
{
    return QByteArray(reinterpret_cast<const char *>(f.data()), qsizetype(f.size()));
}

// Parses a JSON literal into an object; text that fails to parse, or is not an object, gives an
// empty object, so a bad literal shows up as a failed comparison.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A reply of depth nested {"a": ...} maps around 1.
QByteArray nestedMaps(int depth)
{
    // Builds the report byte, then depth copies of the one-entry map header and key, then the
    // innermost value. nestedMaps(20) must decode while nestedMaps(40) must be refused, so the
    // decoder's nesting limit lies between those depths.
    return hex("31") + hex("81a161").repeated(depth) + hex("01");
}

} // namespace

// QtTest runs every private slot as a test; each slot ending in _data supplies the rows for the
// slot of the same name, which reads them with QFETCH. The slots form three groups: frame and
// byte-command codec, large-packet splitting and CRC, and the settings message helpers.
class TestBarCodec : public QObject
{
    Q_OBJECT
private slots:
    void getRequestFrame();
    void packValues_data();
    void packValues();
    void frameSizeLimit();
    void decodeReplies_data();
    void decodeReplies();
    void decodeKeepsPrecision();
    void decodeIgnoresPaddingAfterObject();
    void packDecodeRoundTrip();
    void byteCommands();
    void byteReplies_data();
    void byteReplies();

    void crc32_data();
    void crc32();
    void split_data();
    void split();
    void reassemble();
    void packetFromJsonCrc_data();
    void packetFromJsonCrc();
    void packetJsonRoundTrip();

    void replyValidation_data();
    void replyValidation();
    void flattenAndBack();
    void redactor();
};

void TestBarCodec::getRequestFrame()
{
    // The sequence number has four distinct bytes, so a byte-order mistake would show in the
    // golden comparison.
    const QJsonObject msg = buildMessage(QStringLiteral("get"), QStringLiteral("1.1.0"), 0x12345678u);
    QString error;
    // encodeFrame reports problems through the error string; an empty string means success.
    const QByteArray frame = frameBytes(encodeFrame(msg, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // A request frame fills 1024 bytes however small the object is.
    QCOMPARE(frame.size(), 1024);
    // Keys in QJsonObject order: seq, type, ver.
    const QByteArray golden = hex("30"
                                  "83"
                                  "a3736571" "ce12345678"
                                  "a474797065" "a3676574"
                                  "a3766572" "a5312e312e30");
    QCOMPARE(frame.left(golden.size()).toHex(' '), golden.toHex(' '));
    // Everything after the encoded object must be 0xFF padding up to the frame size.
    QCOMPARE(frame.mid(golden.size()), QByteArray(1024 - golden.size(), char(0xFF)));
    // Unknown schema goes out as "1.0.0".
    QCOMPARE(buildMessage(QStringLiteral("get"), QString(), 1).value("ver").toString(), QStringLiteral("1.0.0"));
}

void TestBarCodec::packValues_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("bytes");
    // The integer rows sit on width boundaries: 127 is the last one-byte positive, 128, 256, 65536
    // and 2^32 each step to a wider form, and negatives change form at -33 and -129.
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << hex("c0");
    QTest::newRow("true") << QJsonValue(true) << hex("c3");
    QTest::newRow("false") << QJsonValue(false) << hex("c2");
    QTest::newRow("0") << QJsonValue(0) << hex("00");
    QTest::newRow("127") << QJsonValue(127) << hex("7f");
    QTest::newRow("128") << QJsonValue(128) << hex("cc80");
    QTest::newRow("256") << QJsonValue(256) << hex("cd0100");
    QTest::newRow("65536") << QJsonValue(65536) << hex("ce00010000");
    QTest::newRow("2^32") << QJsonValue(qint64(4294967296LL)) << hex("cf0000000100000000");
    QTest::newRow("-1") << QJsonValue(-1) << hex("ff");
    QTest::newRow("-33") << QJsonValue(-33) << hex("d0df");
    QTest::newRow("-129") << QJsonValue(-129) << hex("d1ff7f");
    // Doubles with an integral value are packed as integers, so 1.0 and -0.0 give the same bytes
    // as 1 and 0.
    QTest::newRow("1.0 as int") << QJsonValue(1.0) << hex("01");
    QTest::newRow("-0.0 as 0") << QJsonValue(-0.0) << hex("00");
    QTest::newRow("0.5") << QJsonValue(0.5) << hex("cb3fe0000000000000");
    // Values beyond 2^53 are held as qint64 so they pack exactly; as doubles they would lose the
    // last bit.
    QTest::newRow("2^53+1 exact") << QJsonValue(qint64(9007199254740993LL)) << hex("cf0020000000000001");
    QTest::newRow("int64 max exact") << QJsonValue(std::numeric_limits<qint64>::max()) << hex("cf7fffffffffffffff");
    QTest::newRow("int64 min") << QJsonValue(std::numeric_limits<qint64>::min()) << hex("d38000000000000000");
    // 2^63 as a double still fits the unsigned 64-bit form, while 2^64 does not and stays a
    // float64.
    QTest::newRow("2^63 double") << QJsonValue(9223372036854775808.0) << hex("cf8000000000000000");
    QTest::newRow("2^64 double") << QJsonValue(18446744073709551616.0) << hex("cb43f0000000000000");
    QTest::newRow("str") << QJsonValue(QStringLiteral("ab")) << hex("a26162");
    QTest::newRow("utf8 bytes") << QJsonValue(QStringLiteral("é€")) << hex("a5c3a9e282ac");
    QTest::newRow("array") << QJsonValue(QJsonArray{1, QStringLiteral("x")}) << hex("9201a178");
    // QJsonObject keeps its keys sorted, so "a" is packed before "b" despite the order written
    // here.
    QTest::newRow("object") << QJsonValue(QJsonObject{{"b", 2}, {"a", 1}}) << hex("82a16101a16202");
}

void TestBarCodec::packValues()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, bytes);
    QByteArray out;
    // Each value is wrapped as {"v": value} because packJsonObject takes only an object; the
    // expected bytes are the fixed one-entry map and "v" key prefix followed by the row's bytes.
    QVERIFY(packJsonObject(QJsonObject{{"v", value}}, out));
    QCOMPARE(out.toHex(' '), (hex("81a176") + bytes).toHex(' '));
}

void TestBarCodec::frameSizeLimit()
{
    // {"s": 1017 characters} encodes as 81 a1 73 da 03 f9 + 1017 = 1023 bytes: a full frame.
    const QString fill(1017, QLatin1Char('z'));
    QString error;
    const auto full = encodeFrame(QJsonObject{{"s", fill}}, &error);
    QCOMPARE(int(full.size()), 1024);
    // The last byte is the string's final character, so no padding was needed or added.
    QCOMPARE(int(full.back()), int('z'));
    QCOMPARE(decodeReply(frameBytes(full)).object.value("s").toString(), fill);

    // One byte more is refused, not cut.
    const auto over = encodeFrame(QJsonObject{{"s", fill + QLatin1Char('z')}}, &error);
    // An over-long object yields an empty vector rather than a cut frame, and the error text names
    // the 1024-byte limit.
    QVERIFY(over.empty());
    QVERIFY2(error.contains(QLatin1String("1024")), qPrintable(error));
}

void TestBarCodec::decodeReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected"); // compact JSON; empty = must fail
    // Trailing 0xFF bytes are padding, but a 0xFF inside the object is data: these rows check that
    // a value of -1 or 255 ending the object is not mistaken for padding.
    QTest::newRow("map") << hex("3181a16101ffff") << QByteArray(R"j({"a":1})j");
    QTest::newRow("value 0xff (-1) at end") << hex("3181a161ff") << QByteArray(R"j({"a":-1})j");
    QTest::newRow("value 255 at end") << hex("3181a161ccff") << QByteArray(R"j({"a":255})j");
    QTest::newRow("255 then padding") << hex("3181a161ccffffffff") << QByteArray(R"j({"a":255})j");
    // Keys that are numbers or booleans come back as their text form; map and array keys are
    // refused.
    QTest::newRow("int key") << hex("318101a178") << QByteArray(R"j({"1":"x"})j");
    QTest::newRow("negative key") << hex("3181d080a178") << QByteArray(R"j({"-128":"x"})j");
    QTest::newRow("bool key") << hex("3181c3a178") << QByteArray(R"j({"true":"x"})j");
    QTest::newRow("float key") << hex("3181cb3ff8000000000000a178") << QByteArray(R"j({"1.5":"x"})j");
    QTest::newRow("map key refused") << hex("318181a16101a178") << QByteArray();
    QTest::newRow("array key refused") << hex("31819101a178") << QByteArray();
    QTest::newRow("nested") << hex("3181a16181a1629201c0") << QByteArray(R"j({"a":{"b":[1,null]}})j");
    // Binary and extension values have no JSON form and come back as placeholder text giving their
    // type and size.
    QTest::newRow("bin placeholder") << hex("3181a162c4020102") << QByteArray(R"j({"b":"BIN(size:2)"})j");
    QTest::newRow("ext placeholder") << hex("3181a165d40501") << QByteArray(R"j({"e":"EXT(type:5,size:1)"})j");
    QTest::newRow("empty map") << hex("3180ffff") << QByteArray("{}");
    // Bytes after a complete object are ignored whatever their value.
    QTest::newRow("padding after object not 0xff") << hex("3181a1610100000000") << QByteArray(R"j({"a":1})j");

    // Every row from here must fail: missing data, truncation, a top level that is not a map, a
    // reserved byte, non-finite floats, length headers far larger than the bytes present, and
    // nesting too deep.
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("report id only") << hex("31") << QByteArray();
    QTest::newRow("padding only") << hex("31ffffffff") << QByteArray();
    QTest::newRow("truncated map") << hex("3182a16101") << QByteArray();
    QTest::newRow("truncated str") << hex("3181a161a5616263") << QByteArray();
    QTest::newRow("not a map") << hex("3193010203") << QByteArray();
    QTest::newRow("reserved byte c1") << hex("3181a161c1") << QByteArray();
    QTest::newRow("NaN") << hex("3181a166cb7ff8000000000000") << QByteArray();
    QTest::newRow("Inf f32") << hex("3181a166ca7f800000") << QByteArray();
    // These headers announce about four billion elements or bytes while only the header follows,
    // so the decoder must refuse them against the data really present.
    QTest::newRow("huge array header") << hex("3181a161ddffffffff") << QByteArray();
    QTest::newRow("huge map header") << hex("3181a161dfffffffff") << QByteArray();
    QTest::newRow("huge str header") << hex("3181a161dbffffffff") << QByteArray();
    QTest::newRow("huge bin header") << hex("3181a161c6ffffffff") << QByteArray();
    QTest::newRow("20 nested maps") << nestedMaps(20) << QByteArray(R"j({"a":)j").repeated(20) + "1" + QByteArray(20, '}');
    QTest::newRow("40 nested maps") << nestedMaps(40) << QByteArray();
}

void TestBarCodec::decodeReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    const DecodeResult r = decodeReply(reply);
    // An empty expected column marks a row that must fail.
    if (expected.isEmpty()) {
        QVERIFY(!r.ok());
        QVERIFY(r.object.isEmpty());
        // decodeSettingsData logs a critical message on failure; registering it beforehand keeps
        // the test from failing on an unexpected message and also makes the message required.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Error decoding settings data: "));
        QVERIFY(decodeSettingsData(reply).isEmpty());
    } else {
        QVERIFY2(r.ok(), qPrintable(r.error));
        // Compact JSON gives one canonical text to compare, with keys in QJsonObject's sorted
        // order.
        QCOMPARE(QJsonDocument(r.object).toJson(QJsonDocument::Compact), expected);
    }
}

void TestBarCodec::decodeKeepsPrecision()
{
    // pi as float64, 2^53 + 1 as uint64, INT64_MIN as int64, float32 0.1.
    const QByteArray reply = hex("3184"
                                 "a170cb400921fb54442d18"
                                 "a175cf0020000000000001"
                                 "a16ed38000000000000000"
                                 "a166ca3dcccccd");
    const DecodeResult r = decodeReply(reply);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.object.value("p").toDouble(), 3.141592653589793);
    // 2^53 + 1 has no exact double, so it must reach the object as an integer to compare equal.
    QCOMPARE(r.object.value("u").toInteger(), qint64(9007199254740993LL));
    QCOMPARE(r.object.value("n").toInteger(), std::numeric_limits<qint64>::min());
    // A float32 is widened, not rounded to decimal, so the expected value is double(0.1f), which
    // differs from 0.1.
    QCOMPARE(r.object.value("f").toDouble(), double(0.1f));
}

void TestBarCodec::decodeIgnoresPaddingAfterObject()
{
    // A whole frame as the bar sends it: the object, then 0xFF up to 1024 bytes.
    QByteArray reply = hex("3181a16ecdff");
    // Pads to a full 1024-byte frame, the way a reply arrives.
    reply.append(QByteArray(1024 - reply.size(), char(0xFF)));
    // The value's own two bytes are 0xFF 0xFF, giving 65535; reading by the declared width keeps
    // the following padding from being confused with the value.
    QCOMPARE(decodeReply(reply).object.value("n").toInt(), 0xFF00 | 0xFF);

    // unpackMap refuses trailing bytes when asked to.
    const QByteArray body = hex("81a16101ff");
    // The third argument allows trailing bytes: with true the single trailing 0xFF is skipped,
    // with false it makes the decode fail.
    QVERIFY(unpackMap(body.constData(), std::size_t(body.size()), true).ok());
    QVERIFY(!unpackMap(body.constData(), std::size_t(body.size()), false).ok());
}

void TestBarCodec::packDecodeRoundTrip()
{
    // The document mixes nested objects, a negative integer, fractional and whole numbers in one
    // array, non-ASCII text and the largest unsigned 32-bit value.
    const QJsonObject doc = json(R"j({"network":{"ip":"10.0.0.2","dhcp":false,"hostname":"bär-ü"},
        "audio":{"an_in_r":-3,"an_in_g":1.25},"mic":[0.5,1,2.75],"device":{"info":{"mach":4294967295}}})j");
    QByteArray packed;
    QVERIFY(packJsonObject(doc, packed));
    // The packed form has no padding, so unpackMap is told to refuse trailing bytes; any leftover
    // would mean the packer wrote extra.
    QCOMPARE(unpackMap(packed.constData(), std::size_t(packed.size()), false).object, doc);
}

void TestBarCodec::byteCommands()
{
    // Each byte command is a two-byte request; the constants also carry a channel number, 0 for
    // the firmware version and 1 for the profile query as checked below.
    QCOMPARE(commandRequest(kGetFwVersion), hex("0304"));
    QCOMPARE(commandRequest(kGetGitSha), hex("0308"));
    QCOMPARE(commandRequest(kGetUcProfile), hex("2001"));
    QCOMPARE(commandRequest(kGetWuStatus), hex("2301"));
    QCOMPARE(commandRequest(kGetMachineType), hex("0310"));
    QCOMPARE(setUcProfileRequest(2), hex("2102"));
    QCOMPARE(setWuStatusRequest(true), hex("2401"));
    QCOMPARE(setWuStatusRequest(false), hex("2400"));
    QCOMPARE(setUcProfileTag(3), QStringLiteral("SET_UC_PROFILE_3"));
    QCOMPARE(setWuStatusTag(false), QStringLiteral("SET_WU_STATUS_OFF"));
    QCOMPARE(int(kGetFwVersion.channel), 0);
    QCOMPARE(int(kGetUcProfile.channel), 1);
    // hexBytes writes each byte as two hex digits followed by a space, including after the last
    // one.
    QCOMPARE(hexBytes(hex("0304")), QStringLiteral("03 04 "));
}

void TestBarCodec::byteReplies_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("value"); // empty = refused
    // Version bytes print as decimal parts, so 0a 00 ff reads 10.0.255; each reply must start with
    // its own id byte and carry enough bytes.
    QTest::newRow("fw version") << "fw" << hex("04010203") << "1.2.3";
    QTest::newRow("fw version decimal") << "fw" << hex("040a00ff") << "10.0.255";
    QTest::newRow("fw version short") << "fw" << hex("040102") << "";
    QTest::newRow("fw version wrong id") << "fw" << hex("05010203") << "";
    QTest::newRow("git sha") << "sha" << hex("05deadbeef") << "deadbeef";
    // Only the four bytes after the id make the hash; a fifth is ignored, and leading zero digits
    // are kept.
    QTest::newRow("git sha leading zeros") << "sha" << hex("05000a0b0c99") << "000a0b0c";
    QTest::newRow("git sha short") << "sha" << hex("05deadbe") << "";
    QTest::newRow("uc profile") << "uc" << hex("2203") << "3";
    // A profile number of 4 is out of range and refused, while the status value is taken as it is.
    QTest::newRow("uc profile 4 refused") << "uc" << hex("2204") << "";
    QTest::newRow("uc profile empty") << "uc" << hex("22") << "";
    QTest::newRow("wu status any value") << "wu" << hex("2507") << "7";
    QTest::newRow("wu status wrong id") << "wu" << hex("2201") << "";
}

void TestBarCodec::byteReplies()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, reply);
    QFETCH(QString, value);
    QString text;
    // Starts at -1 so the text is replaced only for the two commands whose parsers give a number.
    int number = -1;
    bool ok = false;
    // The parser is chosen by the row's command name; anything not named falls through to the
    // status parser.
    if (command == "fw")
        ok = parseFwVersionReply(reply, text);
    else if (command == "sha")
        ok = parseGitShaReply(reply, text);
    else if (command == "uc")
        ok = parseUcProfileReply(reply, number);
    else
        ok = parseWuStatusReply(reply, number);
    if (number >= 0)
        text = QString::number(number);
    // A refused reply is marked by an empty expected value, so success must match a non-empty
    // column.
    QCOMPARE(ok, !value.isEmpty());
    if (ok)
        QCOMPARE(text, value);
}

void TestBarCodec::crc32_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("crc");
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // The CRC of empty input is 0; the other rows include the widely used "123456789" check
    // string, every byte value once, and a long run of 0xFF.
    QTest::newRow("empty") << QByteArray() << 0u;
    QTest::newRow("check") << QByteArray("123456789") << 0xCBF43926u;
    QTest::newRow("a") << QByteArray("a") << 0xE8B7BE43u;
    QTest::newRow("fox") << QByteArray("The quick brown fox jumps over the lazy dog") << 0x414FA339u;
    QTest::newRow("0..255") << all << 0x29058C73u;
    QTest::newRow("1000 x ff") << QByteArray(1000, char(0xFF)) << 0xE0533230u;
}

void TestBarCodec::crc32()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, crc);
    QCOMPARE(LargePacketHandler::calculateCRC32(data), crc);
    // The byte-array and the pointer-with-length entry points must agree.
    QCOMPARE(LargePacketHandler::calculateCRC32Table(data.constData(), data.size()), crc);
    QVERIFY(LargePacketHandler::validateMessageCRC(data, crc));
    // Flipping the lowest bit of the expected CRC must make validation fail.
    QVERIFY(!LargePacketHandler::validateMessageCRC(data, crc ^ 1u));
}

void TestBarCodec::split_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("sizes");
    // Payloads are cut into 512-byte packets with the remainder last: 1500 gives 512, 512 and 1500
    // - 1024 = 476. An empty payload gives no packets.
    QTest::newRow("empty") << 0 << QList<int>{};
    QTest::newRow("1") << 1 << QList<int>{1};
    QTest::newRow("512") << 512 << QList<int>{512};
    QTest::newRow("513") << 513 << QList<int>{512, 1};
    QTest::newRow("1024") << 1024 << QList<int>{512, 512};
    QTest::newRow("1500") << 1500 << QList<int>{512, 512, 476};
}

void TestBarCodec::split()
{
    QFETCH(int, size);
    QFETCH(QList<int>, sizes);
    QByteArray payload(size, '\0');
    // Bytes vary with position, so a reordered or dropped chunk changes the joined result.
    for (int i = 0; i < size; ++i)
        payload[i] = char(i * 7);
    const QList<Packet> packets = LargePacketHandler::splitPayload(payload, 0xA5A5A5A5u);
    QCOMPARE(packets.size(), sizes.size());
    QByteArray joined;
    for (int i = 0; i < packets.size(); ++i) {
        const Packet &p = packets.at(i);
        // Packet indices start at 1, and every packet carries the total count and the seq_set it
        // was split with.
        QCOMPARE(p.idx, i + 1);
        QCOMPARE(p.total, int(sizes.size()));
        QCOMPARE(p.seq_set, 0xA5A5A5A5u);
        QCOMPARE(p.data.size(), sizes.at(i));
        // Each packet holds a CRC over its own data and also the CRC of the whole payload.
        QCOMPARE(p.crc, LargePacketHandler::calculateCRC32(p.data));
        QCOMPARE(p.crc_set, LargePacketHandler::calculateCRC32(payload));
        joined += p.data;
    }
    QCOMPARE(joined, payload);
    // reassembleMessage refuses an empty list, as the next test checks, so only non-empty payloads
    // are put back together.
    if (size > 0)
        QCOMPARE(LargePacketHandler::reassembleMessage(packets), payload);
}

void TestBarCodec::reassemble()
{
    QByteArray payload(1300, '\0');
    // A period of 251 does not divide 512, so the chunks differ from each other and a wrong order
    // would not reproduce the payload.
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i % 251);
    const QList<Packet> p = LargePacketHandler::splitPayload(payload, 77);
    // 1300 bytes give packets of 512, 512 and 276.
    QCOMPARE(p.size(), 3);

    // Packets may arrive in any order; reassembly places them by index.
    QCOMPARE(LargePacketHandler::reassembleMessage({p[1], p[0], p[2]}), payload);
    QCOMPARE(LargePacketHandler::reassembleMessage({p[2], p[1], p[0]}), payload);
    // A retransmitted packet is used once.
    QCOMPARE(LargePacketHandler::reassembleMessage({p[0], p[1], p[1], p[2]}), payload);

    // Expected messages are listed in the order they are logged: first the specific fault, then
    // the general refusal.
    QTest::ignoreMessage(QtWarningMsg, "Missing packet 2 in sequence");
    QTest::ignoreMessage(QtWarningMsg, "Cannot reassemble - invalid packet sequence");
    // A gap at index 2 makes the whole message fail rather than giving a partial result.
    QVERIFY(LargePacketHandler::reassembleMessage({p[0], p[2]}).isEmpty());

    QTest::ignoreMessage(QtWarningMsg, "Cannot reassemble - no packets provided");
    QVERIFY(LargePacketHandler::reassembleMessage({}).isEmpty());

    Packet foreign = p[1];
    // Changing seq_set makes packet 2 look as if it belonged to another message.
    foreign.seq_set = 78;
    QTest::ignoreMessage(QtWarningMsg, "Packet sequence validation failed - packet 2 has inconsistent metadata");
    QTest::ignoreMessage(QtWarningMsg, "Cannot reassemble - invalid packet sequence");
    QVERIFY(LargePacketHandler::reassembleMessage({p[0], foreign, p[2]}).isEmpty());

    Packet corrupt = p[1];
    // Flipping one bit of the data leaves the stored packet CRC stale, so packet 2 fails its
    // check.
    corrupt.data[10] = char(corrupt.data[10] ^ 0x40);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Packet 2 CRC validation failed"));
    QTest::ignoreMessage(QtWarningMsg, "Packet 2 failed CRC validation");
    QVERIFY(LargePacketHandler::reassembleMessage({p[0], corrupt, p[2]}).isEmpty());

    // A total that no packet can satisfy stops at the first gap.
    Packet huge = p[0];
    // Only packet 1 is present, so index 2 is the gap reported.
    huge.total = std::numeric_limits<int>::max();
    QTest::ignoreMessage(QtWarningMsg, "Missing packet 2 in sequence");
    QVERIFY(!LargePacketHandler::validatePacketSequence({huge}));
}

void TestBarCodec::packetFromJsonCrc_data()
{
    QTest::addColumn<QJsonValue>("crc");
    QTest::addColumn<quint32>("expected");
    QTest::addColumn<bool>("warns");
    // The crc field may be a number, a negative 32-bit number standing for the same bits, or hex
    // text of up to eight digits; other text gives 0 without a warning, while a fraction, a value
    // over 32 bits, a boolean or a missing field gives 0 with a warning.
    QTest::newRow("number") << QJsonValue(qint64(0xCBF43926u)) << 0xCBF43926u << false;
    QTest::newRow("signed number") << QJsonValue(qint32(0xCBF43926u)) << 0xCBF43926u << false;
    QTest::newRow("hex text") << QJsonValue("cbf43926") << 0xCBF43926u << false;
    QTest::newRow("upper hex text") << QJsonValue("CBF43926") << 0xCBF43926u << false;
    QTest::newRow("short hex text") << QJsonValue("1f") << 0x1Fu << false;
    QTest::newRow("not hex") << QJsonValue("xyz") << 0u << false;
    QTest::newRow("hex too wide") << QJsonValue("1cbf43926") << 0u << false;
    QTest::newRow("fraction") << QJsonValue(1.5) << 0u << true;
    QTest::newRow("above 32 bits") << QJsonValue(qint64(1) << 40) << 0u << true;
    QTest::newRow("bool") << QJsonValue(true) << 0u << true;
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0u << true;
}

void TestBarCodec::packetFromJsonCrc()
{
    QFETCH(QJsonValue, crc);
    QFETCH(quint32, expected);
    QFETCH(bool, warns);
    // seq_set lies above the signed 32-bit range so it must be read as unsigned, and crc_set is
    // given as hex text.
    QJsonObject packet{{"idx", 3}, {"total", 4}, {"seq_set", qint64(4000000000LL)}, {"crc_set", "00000001"},
                       {"msg", QString::fromLatin1(QByteArray("hello").toBase64())}};
    // An Undefined row leaves the crc field out altogether.
    if (!crc.isUndefined())
        packet.insert("crc", crc);
    // The warning names the packet by its idx.
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, "Invalid CRC value type in JSON for packet 3");
    const Packet p = LargePacketHandler::packetFromJson(packet);
    QCOMPARE(p.crc, expected);
    QCOMPARE(p.idx, 3);
    QCOMPARE(p.total, 4);
    QCOMPARE(p.seq_set, 4000000000u);
    QCOMPARE(p.crc_set, 1u);
    QCOMPARE(p.data, QByteArray("hello"));
}

void TestBarCodec::packetJsonRoundTrip()
{
    // 600 bytes give one 512-byte packet and one of 88, so packets[1] holds 88 bytes.
    const QList<Packet> packets = LargePacketHandler::splitPayload(QByteArray(600, 'q'), 0xFFFFFFFEu);
    // The message's own seq is a separate number from the packet's seq_set; both lie above 2^31 to
    // exercise unsigned handling.
    const QJsonObject json = LargePacketHandler::packetToJson(packets[1], "set", "1.1.0", 0xF0000001u);
    QCOMPARE(json.value("ver").toString(), QStringLiteral("1.1.0"));
    QCOMPARE(json.value("type").toString(), QStringLiteral("set"));
    QCOMPARE(json.value("seq").toInteger(), qint64(0xF0000001u));
    // The msg field carries the packet data in Base64.
    QCOMPARE(json.value("msg").toString(), QString::fromLatin1(QByteArray(88, 'q').toBase64()));
    const Packet back = LargePacketHandler::packetFromJson(json);
    QCOMPARE(back.idx, 2);
    QCOMPARE(back.total, 2);
    QCOMPARE(back.seq_set, 0xFFFFFFFEu);
    QCOMPARE(back.crc, packets[1].crc);
    QCOMPARE(back.crc_set, packets[1].crc_set);
    QCOMPARE(back.data, packets[1].data);
    // A 512-byte packet message still fits one frame.
    QVERIFY(!encodeFrame(LargePacketHandler::packetToJson(packets[0], "set", "1.1.0", 0xFFFFFFFFu)).empty());

    // Malformed Base64 yields no data, which then fails the packet CRC.
    QJsonObject bad = json;
    bad.insert("msg", "@@@@");
    QTest::ignoreMessage(QtWarningMsg, "Packet 2 carries malformed Base64");
    const Packet broken = LargePacketHandler::packetFromJson(bad);
    QVERIFY(broken.data.isEmpty());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Packet 2 CRC validation failed"));
    // The empty data no longer matches the stored packet CRC.
    QVERIFY(!LargePacketHandler::validatePacketCRC(broken));
}

void TestBarCodec::replyValidation_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("valid");
    // A seq of 3000000000 is above 2^31, so comparing it must not go through a signed 32-bit
    // value.
    const QJsonObject get = buildMessage("get", "1.1.0", 3000000000u);
    const QJsonObject set = buildMessage("set", "1.1.0", 3000000000u);
    auto reply = [](qint64 seq, const char *type) { return QJsonObject{{"seq", seq}, {"type", type}}; };
    QTest::newRow("get resp") << get << reply(3000000000LL, "resp") << true;
    QTest::newRow("set ack") << set << reply(3000000000LL, "ack") << true;
    QTest::newRow("seq above 2^31 differs") << get << reply(3000000001LL, "resp") << false;
    // A reply seq of 0, or no seq at all, is not compared with the request.
    QTest::newRow("reply seq 0 accepted") << get << reply(0, "resp") << true;
    QTest::newRow("reply seq missing") << get << QJsonObject{{"type", "resp"}} << true;
    QTest::newRow("nack") << get << reply(3000000000LL, "nack") << false;
    QTest::newRow("get wants resp") << get << reply(3000000000LL, "ack") << false;
    QTest::newRow("set wants ack") << set << reply(3000000000LL, "resp") << false;
    // Only get and set constrain the reply type; a reply to any other request type passes with
    // whatever type it has.
    QTest::newRow("other request type") << buildMessage("probe", "1.0.0", 5) << reply(5, "whatever") << true;
    QTest::newRow("empty reply") << get << QJsonObject() << false;
    QTest::newRow("empty request") << QJsonObject() << reply(1, "resp") << false;
}

void TestBarCodec::replyValidation()
{
    QFETCH(QJsonObject, request);
    QFETCH(QJsonObject, reply);
    QFETCH(bool, valid);
    // Validation logs warnings for refused replies; the bar_ warning categories are silenced for
    // this check and the rules are cleared afterwards so later tests log normally.
    QLoggingCategory::setFilterRules("bar_.warning=false");
    QCOMPARE(isValidSettingsData(request, reply), valid);
    QLoggingCategory::setFilterRules(QString());
}

void TestBarCodec::flattenAndBack()
{
    const QJsonObject doc = json(R"j({
        "device": {"info": {"fw": "1.2.3", "mach": 7}, "settings": {"wu": true}},
        "network": {"ip": "10.0.0.2", "dhcp": false},
        "audio": {"an_in_g": 1.5},
        "mic": {"mic": [1, 2, 3]},
        "zones": [{"name": "a"}, 5, {"name": "b"}],
        "top": "x"})j");
    // Flattening joins keys with "__", names array elements by index and drops array entries that
    // are not objects; the array of plain numbers under mic produces no keys, and capability flags
    // are added to the flat view.
    const QVariantMap flat = flattenSettings(doc);
    const QVariantMap expected{
        {"device__info__fw", "1.2.3"}, {"device__info__mach", 7}, {"device__settings__wu", true},
        {"network__ip", "10.0.0.2"}, {"network__dhcp", false}, {"audio__an_in_g", 1.5},
        {"zones__0__name", "a"}, {"zones__2__name", "b"}, {"top", "x"},
        {"supports_audio_settings", true}, {"supports_network_settings", true}};
    // QVariantMap keeps its keys sorted, so comparing key lists checks that both hold the same
    // set.
    QCOMPARE(flat.keys(), expected.keys());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(flat.value(it.key()).toString(), it.value().toString());

    // Back to a nested partial document; capability flags are not sent.
    const QJsonObject nested = unflattenSettings(
        {{"network__ip", "10.0.0.9"}, {"network__dhcp", true}, {"device__settings__uc", 2},
         {"supports_network_settings", true}, {"top", "y"}});
    QCOMPARE(nested, json(R"j({"network":{"ip":"10.0.0.9","dhcp":true},"device":{"settings":{"uc":2}},"top":"y"})j"));

    // Flat view of a document without arrays goes back to the same document.
    QJsonObject plain = doc;
    // Both members that hold arrays are removed before the round trip.
    plain.remove("zones");
    plain.remove("mic");
    QCOMPARE(unflattenSettings(flattenSettings(plain)), plain);
}

void TestBarCodec::redactor()
{
    const QJsonObject doc = json(R"j({
        "network": {"auth_password": "p1", "auth_identity": "me", "inner": {"API_Token": "t1"}},
        "control": {"password": "p2", "enabled": true},
        "list": [{"client_secret": "s1"}, {"x": 1}],
        "Token": {"nested": "whole object"},
        "plain": "visible"})j");
    // Keys match without regard to case and anywhere in the name, so auth_password and API_Token
    // count while auth_identity does not; a secret key whose value is an object is replaced whole,
    // and objects inside arrays are searched too.
    const QJsonObject r = redactSecrets(doc);
    QCOMPARE(r, json(R"j({
        "network": {"auth_password": "[REDACTED]", "auth_identity": "me", "inner": {"API_Token": "[REDACTED]"}},
        "control": {"password": "[REDACTED]", "enabled": true},
        "list": [{"client_secret": "[REDACTED]"}, {"x": 1}],
        "Token": "[REDACTED]",
        "plain": "visible"})j"));
    QVERIFY(isSecretKey("PassWord"));
    // A mere prefix such as pass is not enough to count as secret.
    QVERIFY(!isSecretKey("pass"));

    // Packet messages for logs lose their Base64 chunk.
    const QJsonObject packet{{"idx", 1}, {"msg", "c2VjcmV0"}, {"seq", 5}};
    // The log copy replaces msg with a note giving its length in characters.
    QCOMPARE(redactPacketForLog(packet).value("msg").toString(), QStringLiteral("<8 Base64 characters>"));
}

// Builds a main that runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBarCodec)
#include "test_barcodec_codec.moc"

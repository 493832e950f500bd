/*
 * Converts the bar's JSON messages to HID bytes and back. A MessagePack writer and a bounded
 * reader map QJsonValue to bytes and back. A frame holds one packed map after a report ID, padded
 * with 0xFF to kFrameSize. A large payload is cut into kPacketPayload-byte packets, each carrying
 * its own CRC-32 and the CRC-32 of the whole payload. splitPayload and packetToJson build outgoing
 * packets, and packetFromJson checks incoming ones field by field, writing its result only when
 * every field passes.
 */
#include "barwire.h"

#include <QJsonArray>
#include <QStringDecoder>
#include <QtEndian>

#include <array>
#include <cmath>
#include <limits>

namespace barsim {

// Table-driven reflected CRC-32 with polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF, the common zlib CRC-32. Empty data leaves crc at 0xFFFFFFFF, so the result is 0.
quint32 crc32(const QByteArray &data)
{
    // Built once, on the first call, by the static local initializer; later calls reuse the table.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : data)
        crc = (crc >> 8) ^ table[(crc ^ quint8(ch)) & 0xFFu];
    return crc ^ 0xFFFFFFFFu;
}

namespace mp {

namespace {

// MessagePack stores multi-byte lengths and numbers big-endian; this also serves float and double.
template<typename T>
void appendBig(QByteArray &out, T value)
{
    char buf[sizeof(T)];
    qToBigEndian(value, buf);
    out.append(buf, sizeof(T));
}

} // namespace

void Writer::nil() { m_out.append(char(0xC0)); }

void Writer::boolean(bool value) { m_out.append(char(value ? 0xC3 : 0xC2)); }

// Picks the shortest unsigned form: 127 is the single byte 0x7F, 200 is 0xCC 0xC8, and 300 is 0xCD
// 0x01 0x2C.
void Writer::uinteger(quint64 value)
{
    if (value < 0x80) {
        m_out.append(char(value));
    } else if (value <= 0xFF) {
        m_out.append(char(0xCC));
        m_out.append(char(value));
    } else if (value <= 0xFFFF) {
        m_out.append(char(0xCD));
        appendBig(m_out, quint16(value));
    } else if (value <= 0xFFFFFFFFu) {
        m_out.append(char(0xCE));
        appendBig(m_out, quint32(value));
    } else {
        m_out.append(char(0xCF));
        appendBig(m_out, quint64(value));
    }
}

// Non-negative values go through uinteger, so 5 is written as 0x05. For negatives, -1 is the one
// byte 0xFF and -33 is 0xD0 0xDF.
void Writer::integer(qint64 value)
{
    if (value >= 0) {
        uinteger(quint64(value));
    } else if (value >= -32) {
        m_out.append(char(value)); // negative fixint 0xE0..0xFF
    } else if (value >= -128) {
        m_out.append(char(0xD0));
        m_out.append(char(value));
    } else if (value >= -32768) {
        m_out.append(char(0xD1));
        appendBig(m_out, qint16(value));
    } else if (value >= std::numeric_limits<qint32>::min()) {
        m_out.append(char(0xD2));
        appendBig(m_out, qint32(value));
    } else {
        m_out.append(char(0xD3));
        appendBig(m_out, qint64(value));
    }
}

void Writer::float32(float value)
{
    m_out.append(char(0xCA));
    appendBig(m_out, value);
}

void Writer::float64(double value)
{
    m_out.append(char(0xCB));
    appendBig(m_out, value);
}

// Whole numbers are written as integers, so 3.0 becomes 0x03. The bounds keep the casts defined:
// 2^64 fails the < test and falls to float64, while -2^63 is exact and allowed. NaN, infinities
// and 1.5 all go to float64.
void Writer::number(double value)
{
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if (std::isfinite(value) && value == std::trunc(value)) {
        if (value >= 0 && value < two64) {
            uinteger(quint64(value));
            return;
        }
        if (value < 0 && value >= -two63) {
            integer(qint64(value));
            return;
        }
    }
    float64(value);
}

// The length counts UTF-8 bytes, not QChars: "é" takes 2 bytes and gets the header 0xA2. The
// one-byte fixstr form holds up to 31 bytes.
void Writer::str(const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    const quint32 n = quint32(utf8.size());
    if (n < 32) {
        m_out.append(char(0xA0 | n));
    } else if (n <= 0xFF) {
        m_out.append(char(0xD9));
        m_out.append(char(n));
    } else if (n <= 0xFFFF) {
        m_out.append(char(0xDA));
        appendBig(m_out, quint16(n));
    } else {
        m_out.append(char(0xDB));
        appendBig(m_out, n);
    }
    m_out.append(utf8);
}

// MessagePack has no one-byte bin form, so even an empty array is written as 0xC4 0x00.
void Writer::bin(const QByteArray &value)
{
    const quint32 n = quint32(value.size());
    if (n <= 0xFF) {
        m_out.append(char(0xC4));
        m_out.append(char(n));
    } else if (n <= 0xFFFF) {
        m_out.append(char(0xC5));
        appendBig(m_out, quint16(n));
    } else {
        m_out.append(char(0xC6));
        appendBig(m_out, n);
    }
    m_out.append(value);
}

// A count of 15 is written as 0x9F and a count of 16 as 0xDC 0x00 0x10; mapHeader uses the same
// thresholds.
void Writer::arrayHeader(quint32 count)
{
    if (count < 16) {
        m_out.append(char(0x90 | count));
    } else if (count <= 0xFFFF) {
        m_out.append(char(0xDC));
        appendBig(m_out, quint16(count));
    } else {
        m_out.append(char(0xDD));
        appendBig(m_out, count);
    }
}

void Writer::mapHeader(quint32 count)
{
    if (count < 16) {
        m_out.append(char(0x80 | count));
    } else if (count <= 0xFFFF) {
        m_out.append(char(0xDE));
        appendBig(m_out, quint16(count));
    } else {
        m_out.append(char(0xDF));
        appendBig(m_out, count);
    }
}

void Writer::json(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        nil();
        break;
    case QJsonValue::Bool:
        boolean(value.toBool());
        break;
    case QJsonValue::Double: {
        // A value held as a 64-bit integer stays exact; toDouble() would round it.
        const qint64 asInt = value.toInteger(0);
        // toInteger returns its default when the number is not integral or does not fit qint64.
        // The two calls agree only for a true integer: 7 gives 7 twice, while 2.5 gives 0 and 1
        // and goes to number().
        if (asInt == value.toInteger(1))
            integer(asInt);
        else
            number(value.toDouble());
        break;
    }
    case QJsonValue::String:
        str(value.toString());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        arrayHeader(quint32(array.size()));
        for (const QJsonValue &element : array)
            json(element);
        break;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Keys are always written as strings, matching Reader::map, which rejects other keys.
        // QJsonObject iterates in sorted key order, so keys come out alphabetically.
        mapHeader(quint32(object.size()));
        for (auto it = object.begin(); it != object.end(); ++it) {
            str(it.key());
            json(it.value());
        }
        break;
    }
    }
}

QByteArray packJson(const QJsonValue &value)
{
    Writer w;
    w.json(value);
    return w.bytes();
}

namespace {

// Limits recursion through nested arrays and maps. The top-level item is depth 0, and an item at
// depth 65 fails.
constexpr int kMaxDepth = 64;

// Reads one value from a byte offset, checking for room before every read. It keeps a reference to
// the data, so the data must outlive the reader, as it does in unpack. m_pos moves only forward.
class Reader {
public:
    Reader(const QByteArray &data, int offset) : m_data(data), m_pos(offset) {}

    bool item(QJsonValue *out, int depth)
    {
        if (depth > kMaxDepth)
            return fail(QStringLiteral("nesting too deep"));
        quint8 tag = 0;
        if (!byte(&tag))
            return false;
        // Positive fixint 0x00..0x7F is the value itself.
        if (tag <= 0x7F) {
            *out = QJsonValue(qint64(tag));
            return true;
        }
        // Negative fixint: read as qint8, 0xE0 is -32 and 0xFF is -1.
        if (tag >= 0xE0) {
            *out = QJsonValue(qint64(qint8(tag)));
            return true;
        }
        // These masks test fixmap 0x80..0x8F and fixarray 0x90..0x9F, whose count is the low
        // nibble, then fixstr 0xA0..0xBF, whose length is the low 5 bits. Only then does the
        // switch handle the remaining tags.
        if ((tag & 0xF0) == 0x80)
            return map(tag & 0x0F, out, depth);
        if ((tag & 0xF0) == 0x90)
            return array(tag & 0x0F, out, depth);
        if ((tag & 0xE0) == 0xA0)
            return string(tag & 0x1F, out);
        switch (tag) {
        case 0xC0: *out = QJsonValue(QJsonValue::Null); return true;
        case 0xC2: *out = QJsonValue(false); return true;
        case 0xC3: *out = QJsonValue(true); return true;
        // JSON has no byte type, so bin data becomes a Base64 string. Packing it again with Writer
        // yields a str, not a bin.
        case 0xC4: return binary(1, out);
        case 0xC5: return binary(2, out);
        case 0xC6: return binary(4, out);
        case 0xCA: {
            float f = 0;
            if (!big(&f))
                return false;
            *out = QJsonValue(double(f));
            return true;
        }
        case 0xCB: {
            double d = 0;
            if (!big(&d))
                return false;
            *out = QJsonValue(d);
            return true;
        }
        case 0xCC: return unsignedValue<quint8>(out);
        case 0xCD: return unsignedValue<quint16>(out);
        case 0xCE: return unsignedValue<quint32>(out);
        case 0xCF: return unsignedValue<quint64>(out);
        case 0xD0: return signedValue<qint8>(out);
        case 0xD1: return signedValue<qint16>(out);
        case 0xD2: return signedValue<qint32>(out);
        case 0xD3: return signedValue<qint64>(out);
        case 0xD9: { quint8 n = 0; return big(&n) && string(n, out); }
        case 0xDA: { quint16 n = 0; return big(&n) && string(n, out); }
        case 0xDB: { quint32 n = 0; return big(&n) && string(n, out); }
        case 0xDC: { quint16 n = 0; return big(&n) && array(n, out, depth); }
        case 0xDD: { quint32 n = 0; return big(&n) && array(n, out, depth); }
        case 0xDE: { quint16 n = 0; return big(&n) && map(n, out, depth); }
        case 0xDF: { quint32 n = 0; return big(&n) && map(n, out, depth); }
        default:
            // 0xC1 is never used; ext types carry nothing the bar speaks.
            return fail(QStringLiteral("unsupported type 0x%1").arg(tag, 2, 16, QLatin1Char('0')));
        }
    }

    int pos() const { return m_pos; }
    const QString &error() const { return m_error; }

private:
    // Keeps the first reason, so the innermost cause survives while outer calls also return false.
    bool fail(const QString &reason)
    {
        if (m_error.isEmpty())
            m_error = reason;
        return false;
    }

    // Compares in qint64 against the bytes left, so a 32-bit length near 0xFFFFFFFF cannot
    // overflow the test. A negative request also fails.
    bool need(qint64 n)
    {
        if (n < 0 || n > qint64(m_data.size()) - m_pos)
            return fail(QStringLiteral("truncated at byte %1").arg(m_pos));
        return true;
    }

    bool byte(quint8 *out)
    {
        if (!need(1))
            return false;
        *out = quint8(m_data.at(m_pos++));
        return true;
    }

    template<typename T>
    bool big(T *out)
    {
        if (!need(qint64(sizeof(T))))
            return false;
        *out = qFromBigEndian<T>(m_data.constData() + m_pos);
        m_pos += int(sizeof(T));
        return true;
    }

    template<typename T>
    bool unsignedValue(QJsonValue *out)
    {
        T v = 0;
        if (!big(&v))
            return false;
        // A uint64 above the qint64 maximum becomes a double and loses exactness past 2^53.
        if (quint64(v) > quint64(std::numeric_limits<qint64>::max()))
            *out = QJsonValue(double(v));
        else
            *out = QJsonValue(qint64(v));
        return true;
    }

    template<typename T>
    bool signedValue(QJsonValue *out)
    {
        T v = 0;
        if (!big(&v))
            return false;
        *out = QJsonValue(qint64(v));
        return true;
    }

    bool string(quint32 n, QJsonValue *out)
    {
        if (!need(n))
            return false;
        // A strict decoder: invalid UTF-8 fails instead of turning into replacement characters.
        // The reported position is the start of the string, since m_pos has not advanced yet.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(QByteArrayView(m_data.constData() + m_pos, qsizetype(n)));
        if (decoder.hasError())
            return fail(QStringLiteral("invalid UTF-8 at byte %1").arg(m_pos));
        m_pos += int(n);
        *out = QJsonValue(text);
        return true;
    }

    bool binary(int lengthBytes, QJsonValue *out)
    {
        quint32 n = 0;
        if (lengthBytes == 1) {
            quint8 v = 0;
            if (!big(&v))
                return false;
            n = v;
        } else if (lengthBytes == 2) {
            quint16 v = 0;
            if (!big(&v))
                return false;
            n = v;
        } else if (!big(&n)) {
            return false;
        }
        if (!need(n))
            return false;
        const QByteArray raw = m_data.mid(m_pos, qsizetype(n));
        m_pos += int(n);
        *out = QJsonValue(QString::fromLatin1(raw.toBase64()));
        return true;
    }

    bool array(quint32 n, QJsonValue *out, int depth)
    {
        // Every element takes at least one byte: a count beyond the data is a lie.
        if (!need(n))
            return false;
        QJsonArray result;
        for (quint32 i = 0; i < n; ++i) {
            QJsonValue element;
            if (!item(&element, depth + 1))
                return false;
            result.append(element);
        }
        *out = result;
        return true;
    }

    bool map(quint32 n, QJsonValue *out, int depth)
    {
        // Each entry needs at least a key byte and a value byte. So 0xDF with a count of
        // 0xFFFFFFFF asks for about 8.6e9 bytes and fails before the loop starts.
        if (!need(qint64(n) * 2))
            return false;
        QJsonObject result;
        for (quint32 i = 0; i < n; ++i) {
            QJsonValue key;
            if (!item(&key, depth + 1))
                return false;
            if (!key.isString())
                return fail(QStringLiteral("map key is not a string"));
            QJsonValue value;
            if (!item(&value, depth + 1))
                return false;
            // With a repeated key, insert overwrites, so the last value wins.
            result.insert(key.toString(), value);
        }
        *out = result;
        return true;
    }

    const QByteArray &m_data;
    int m_pos;
    QString m_error;
};

} // namespace

// Decodes a single value starting at offset and ignores any bytes after it; *end tells where
// decoding stopped. out, end and error may each be null. An offset equal to the size is accepted
// but then fails as truncated.
bool unpack(const QByteArray &data, int offset, QJsonValue *out, int *end, QString *error)
{
    if (offset < 0 || offset > data.size()) {
        if (error)
            *error = QStringLiteral("offset out of range");
        return false;
    }
    Reader reader(data, offset);
    QJsonValue value;
    if (!reader.item(&value, 0)) {
        if (error)
            *error = reader.error();
        return false;
    }
    if (out)
        *out = value;
    if (end)
        *end = reader.pos();
    return true;
}

} // namespace mp

// Builds a frame of exactly kFrameSize bytes: the report ID, the packed map, then 0xFF padding.
// For a 40-byte body, 41 bytes are used and the rest is 0xFF. It returns an empty array when the
// body does not fit, so callers must check.
QByteArray encodeFrame(char reportId, const QJsonObject &message)
{
    const QByteArray body = mp::packJson(message);
    if (body.size() > kFrameSize - 1)
        return {};
    QByteArray frame;
    frame.reserve(kFrameSize);
    frame.append(reportId);
    frame.append(body);
    frame.append(kFrameSize - frame.size(), char(0xFF));
    return frame;
}

// The padding is never parsed, because unpack stops after one item. The top-level value must be a
// map.
bool decodeFrame(const QByteArray &frame, char reportId, QJsonObject *message, QString *error)
{
    if (frame.isEmpty() || frame.at(0) != reportId) {
        if (error)
            *error = QStringLiteral("wrong report ID");
        return false;
    }
    QJsonValue value;
    if (!mp::unpack(frame, 1, &value, nullptr, error))
        return false;
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("message is not a map");
        return false;
    }
    *message = value.toObject();
    return true;
}

// Uses ceiling division in qint64. A payload of two and a half kPacketPayload lengths gives 3
// packets, idx 1..3, and the last one is shorter. An empty payload gives an empty list. Every
// packet shares the same seqSet and the whole-payload crcSet.
QList<Packet> splitPayload(const QByteArray &payload, quint32 seqSet)
{
    QList<Packet> packets;
    const int total = int((qint64(payload.size()) + kPacketPayload - 1) / kPacketPayload);
    const quint32 crcSet = crc32(payload);
    for (int i = 0; i < total; ++i) {
        Packet p;
        p.idx = i + 1;
        p.total = total;
        p.seqSet = seqSet;
        p.data = payload.mid(qsizetype(i) * kPacketPayload, kPacketPayload);
        p.crc = crc32(p.data);
        p.crcSet = crcSet;
        packets.append(p);
    }
    return packets;
}

// idx is 1-based. The 32-bit fields go in as qint64 because QJsonValue has no unsigned type, and
// the data travels as Base64 text in "msg".
QJsonObject packetToJson(const Packet &packet, const QString &type, const QString &ver,
                         const QJsonValue &seq)
{
    QJsonObject o;
    o.insert(QStringLiteral("ver"), ver);
    o.insert(QStringLiteral("seq"), seq);
    o.insert(QStringLiteral("type"), type);
    o.insert(QStringLiteral("idx"), packet.idx);
    o.insert(QStringLiteral("total"), packet.total);
    o.insert(QStringLiteral("seq_set"), qint64(packet.seqSet));
    o.insert(QStringLiteral("crc"), qint64(packet.crc));
    o.insert(QStringLiteral("crc_set"), qint64(packet.crcSet));
    o.insert(QStringLiteral("msg"), QString::fromLatin1(packet.data.toBase64()));
    return o;
}

namespace {

// Accepts a hexadecimal string, so "ffffffff" gives 4294967295, or an integral number from 0 to
// 0xFFFFFFFF. The two toInteger defaults disagree for non-integral values, so 3.5 is rejected, and
// so is 4294967296.
bool readU32(const QJsonValue &v, quint32 *out)
{
    if (v.isString()) {
        bool ok = false;
        const qulonglong n = v.toString().toULongLong(&ok, 16);
        if (!ok || n > 0xFFFFFFFFull)
            return false;
        *out = quint32(n);
        return true;
    }
    if (!v.isDouble())
        return false;
    const qint64 n = v.toInteger(-1);
    if (n < 0 || n > qint64(0xFFFFFFFFll) || n != v.toInteger(0))
        return false;
    *out = quint32(n);
    return true;
}

// Same integral test as readU32, bounded to 0..INT_MAX.
bool readIndex(const QJsonValue &v, int *out)
{
    const qint64 n = v.toInteger(-1);
    if (!v.isDouble() || n != v.toInteger(0) || n < 0 || n > std::numeric_limits<int>::max())
        return false;
    *out = int(n);
    return true;
}

} // namespace

// Fields are checked in order, and only the first failure is reported. *packet is left untouched
// on failure. idx must lie in 1..total. crc and crc_set are parsed here but not compared with the
// data.
bool packetFromJson(const QJsonObject &message, Packet *packet, QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    Packet p;
    if (!readIndex(message.value(QStringLiteral("idx")), &p.idx) || p.idx < 1)
        return fail(QStringLiteral("bad idx"));
    if (!readIndex(message.value(QStringLiteral("total")), &p.total) || p.total < 1
        || p.idx > p.total)
        return fail(QStringLiteral("bad total"));
    if (!readU32(message.value(QStringLiteral("seq_set")), &p.seqSet))
        return fail(QStringLiteral("bad seq_set"));
    if (!readU32(message.value(QStringLiteral("crc")), &p.crc))
        return fail(QStringLiteral("bad crc"));
    if (!readU32(message.value(QStringLiteral("crc_set")), &p.crcSet))
        return fail(QStringLiteral("bad crc_set"));
    const QJsonValue msg = message.value(QStringLiteral("msg"));
    if (!msg.isString())
        return fail(QStringLiteral("msg is not a string"));
    // AbortOnBase64DecodingErrors makes malformed text fail instead of having bad characters
    // skipped. The result converts to false in that case.
    const auto decoded = QByteArray::fromBase64Encoding(msg.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(QStringLiteral("msg is not Base64"));
    p.data = *decoded;
    // A decoded chunk longer than one packet's payload is refused, matching the size that
    // splitPayload produces.
    if (p.data.size() > kPacketPayload)
        return fail(QStringLiteral("packet longer than %1 bytes").arg(kPacketPayload));
    *packet = p;
    return true;
}

} // namespace barsim

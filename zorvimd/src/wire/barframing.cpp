/*
 * Converts between QJsonObject and MessagePack and builds or reads the fixed-size frames and short
 * byte commands used on the wire. Encoding runs encodeFrame → packJsonObject → packObject, which
 * recurses through packValue, packArray and packString into a Packer writing straight into a
 * QByteArray; any failure clears the output and reports text through an optional error pointer.
 * Decoding runs decodeReply → unpackMap, which parses with input-sized limits and converts the
 * MessagePack tree to JSON through toJson and keyText. The small request builders and reply
 * parsers read or write fixed byte positions, with byte 0 holding the report identifier.
 */
#include "wire/barframing.h"

#include "zorvimd/logging.h"

#include <QJsonArray>

#include <msgpack.hpp>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace zmd::bar {

namespace {

// Our own documents are shallow; this only stops runaway recursion on a malformed input.
constexpr int kMaxEncodeDepth = 256;

// Stream adaptor so the packer writes straight into the output array.
struct ByteArrayStream {
    // Not owned; it must stay valid for as long as the packer writes.
    QByteArray *out;
    void write(const char *data, std::size_t size) { out->append(data, qsizetype(size)); }
};

struct Packer : msgpack::v1::packer<ByteArrayStream> {
    explicit Packer(ByteArrayStream &s) : msgpack::v1::packer<ByteArrayStream>(s), stream(s) {}

    // float 64 written directly: the library's pack_double first tries an integer conversion
    // that is undefined for values at 2^64.
    void packFloat64(double d)
    {
        quint64 bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        char buf[9];
        // MessagePack's float 64 type byte, followed below by the eight bytes of the IEEE value,
        // most significant first.
        buf[0] = char(0xCB);
        for (int i = 0; i < 8; ++i)
            buf[1 + i] = char((bits >> (56 - 8 * i)) & 0xFF);
        stream.write(buf, sizeof buf);
    }

    ByteArrayStream &stream;
};

bool packValue(Packer &pk, const QJsonValue &value, int depth, QString &error);

bool packString(Packer &pk, const QString &text, QString &error)
{
    const QByteArray utf8 = text.toUtf8();
    // MessagePack's str 32 length field is 32 bits, so longer UTF-8 text cannot be described.
    if (quint64(utf8.size()) > std::numeric_limits<uint32_t>::max()) {
        error = QStringLiteral("string too long to encode");
        return false;
    }
    pk.pack_str(uint32_t(utf8.size()));
    pk.pack_str_body(utf8.constData(), uint32_t(utf8.size()));
    return true;
}

// The packer's double rule (integral values in range as the smallest integer, others float 64),
// without its undefined conversion at 2^64, and with the exact value of integers that QJsonValue holds as
// 64-bit integers (toDouble() would round those above 2^53).
void packNumber(Packer &pk, const QJsonValue &value)
{
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    const double d = value.toDouble();
    // toInteger gives the held integer, or an integral double in range; two different defaults
    // tell a real conversion from "not representable".
    const qint64 i = value.toInteger(0);
    // Both calls agree only when the value is a real 64-bit integer: e.g. -1 gives -1 twice and is
    // packed as a signed integer, while 3.5 gives 0 and 1 and falls through.
    if (i == value.toInteger(1)) {
        if (i >= 0)
            pk.pack_uint64(uint64_t(i));
        else
            pk.pack_int64(int64_t(i));
        return;
    }
    if (std::isfinite(d) && d == std::trunc(d)) {
        // Integral doubles beyond qint64 but below 2^64 still fit an unsigned integer: e.g. 2^63
        // is packed as uint64 9223372036854775808, while 1e20 is packed as float 64.
        if (d >= two63 && d < two64) {
            pk.pack_uint64(uint64_t(d));
            return;
        }
    }
    pk.packFloat64(d);
}

bool packObject(Packer &pk, const QJsonObject &object, int depth, QString &error)
{
    // The top object is depth 0 and each nested container adds one, so the first container
    // rejected is one at depth 257.
    if (depth > kMaxEncodeDepth) {
        error = QStringLiteral("nesting too deep to encode");
        return false;
    }
    // The map header is written before the members, so a failure part way leaves a partial
    // encoding that packJsonObject then discards.
    pk.pack_map(uint32_t(object.size()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!packString(pk, it.key(), error) || !packValue(pk, it.value(), depth + 1, error))
            return false;
    }
    return true;
}

bool packArray(Packer &pk, const QJsonArray &array, int depth, QString &error)
{
    if (depth > kMaxEncodeDepth) {
        error = QStringLiteral("nesting too deep to encode");
        return false;
    }
    pk.pack_array(uint32_t(array.size()));
    for (const QJsonValue &v : array) {
        if (!packValue(pk, v, depth + 1, error))
            return false;
    }
    return true;
}

bool packValue(Packer &pk, const QJsonValue &value, int depth, QString &error)
{
    switch (value.type()) {
    case QJsonValue::Null:
        pk.pack_nil();
        return true;
    case QJsonValue::Bool:
        if (value.toBool())
            pk.pack_true();
        else
            pk.pack_false();
        return true;
    case QJsonValue::Double:
        packNumber(pk, value);
        return true;
    case QJsonValue::String:
        return packString(pk, value.toString(), error);
    case QJsonValue::Array:
        return packArray(pk, value.toArray(), depth, error);
    case QJsonValue::Object:
        return packObject(pk, value.toObject(), depth, error);
    case QJsonValue::Undefined:
        // Undefined has no MessagePack form and falls out of the switch to the error below.
        break;
    }
    error = QStringLiteral("value type cannot be encoded");
    return false;
}

// --- MessagePack to JSON ----------------------------------------------------------------------

bool referenceBuffer(msgpack::type::object_type, std::size_t, void *)
{
    // Returning true tells the unpacker to point strings and binaries into the input instead of
    // copying them, so the input must outlive the object handle; toJson copies everything into Qt
    // types before unpackMap returns.
    return true; // the buffer outlives the conversion: no copies
}

bool toJson(const msgpack::object &o, QJsonValue &out, QString &error);

bool keyText(const msgpack::object &key, QString &out, QString &error)
{
    if (key.type == msgpack::type::STR) {
        // Bytes are decoded as UTF-8 without validation.
        out = QString::fromUtf8(key.via.str.ptr, qsizetype(key.via.str.size));
        return true;
    }
    // Container keys have no sound text form (their JSON text nests escapes exponentially).
    if (key.type == msgpack::type::ARRAY || key.type == msgpack::type::MAP) {
        error = QStringLiteral("map key is an array or a map");
        return false;
    }
    QJsonValue v;
    if (!toJson(key, v, error))
        return false;
    switch (v.type()) {
    case QJsonValue::Null:
        out = QStringLiteral("null");
        break;
    case QJsonValue::Bool:
        out = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QJsonValue::Double:
        // Integer keys take their exact integer text, so 18446744073709551615 stays whole instead
        // of the rounded double that v holds.
        if (key.type == msgpack::type::POSITIVE_INTEGER)
            out = QString::number(quint64(key.via.u64));
        else if (key.type == msgpack::type::NEGATIVE_INTEGER)
            out = QString::number(qint64(key.via.i64));
        else
            out = QString::number(v.toDouble(), 'g', 17);
        break;
    case QJsonValue::String:
        out = v.toString();
        break;
    case QJsonValue::Array:
    case QJsonValue::Object:
    case QJsonValue::Undefined:
        error = QStringLiteral("map key cannot be converted");
        return false;
    }
    return true;
}

bool toJson(const msgpack::object &o, QJsonValue &out, QString &error)
{
    switch (o.type) {
    case msgpack::type::NIL:
        out = QJsonValue(QJsonValue::Null);
        return true;
    case msgpack::type::BOOLEAN:
        out = QJsonValue(o.via.boolean);
        return true;
    case msgpack::type::POSITIVE_INTEGER:
        // Values above the 64-bit signed range can only be held as a double by QJsonValue.
        if (o.via.u64 <= uint64_t(std::numeric_limits<qint64>::max()))
            out = QJsonValue(qint64(o.via.u64));
        else
            out = QJsonValue(double(o.via.u64));
        return true;
    case msgpack::type::NEGATIVE_INTEGER:
        out = QJsonValue(qint64(o.via.i64));
        return true;
    case msgpack::type::FLOAT32:
    // Both float widths are read through f64, which the library fills for float 32 as well.
    case msgpack::type::FLOAT64:
        // JSON has no NaN or infinity, so such a value fails the whole decode instead of changing
        // silently.
        if (!std::isfinite(o.via.f64)) {
            error = QStringLiteral("non-finite number (NaN or infinity)");
            return false;
        }
        out = QJsonValue(o.via.f64);
        return true;
    case msgpack::type::STR:
        out = QJsonValue(QString::fromUtf8(o.via.str.ptr, qsizetype(o.via.str.size)));
        return true;
    case msgpack::type::BIN:
        // Binary and extension payloads are not carried over; only a text naming their size, and
        // the extension type, appears in the JSON.
        out = QJsonValue(QStringLiteral("BIN(size:%1)").arg(o.via.bin.size));
        return true;
    case msgpack::type::EXT:
        out = QJsonValue(QStringLiteral("EXT(type:%1,size:%2)").arg(int(o.via.ext.type())).arg(o.via.ext.size));
        return true;
    case msgpack::type::ARRAY: {
        QJsonArray array;
        for (uint32_t i = 0; i < o.via.array.size; ++i) {
            QJsonValue v;
            if (!toJson(o.via.array.ptr[i], v, error))
                return false;
            array.append(v);
        }
        out = array;
        return true;
    }
    case msgpack::type::MAP: {
        QJsonObject object;
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            QString key;
            QJsonValue v;
            if (!keyText(o.via.map.ptr[i].key, key, error) || !toJson(o.via.map.ptr[i].val, v, error))
                return false;
            // A later duplicate key overwrites an earlier one, including keys that only match
            // after conversion to text, such as the integer 1 and the string "1".
            object.insert(key, v);
        }
        out = object;
        return true;
    }
    }
    error = QStringLiteral("unknown MessagePack type");
    return false;
}

bool allPadding(const char *data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        // An empty range counts as all padding.
        if (static_cast<unsigned char>(data[i]) != kPadding)
            return false;
    }
    return true;
}

QString describeBytes(const char *data, std::size_t size)
{
    QString text = QStringLiteral("%1 bytes").arg(size);
    if (size < 2)
        return text;
    // Byte 0 is skipped as the report identifier, and trailing bytes are allowed because a frame
    // is filled with padding after the message.
    const DecodeResult r = unpackMap(data + 1, size - 1, true);
    if (!r.ok())
        return text + QStringLiteral(", undecodable");
    const QJsonObject &m = r.object;
    if (m.contains(QLatin1String("type")))
        text += QStringLiteral(", type %1").arg(m.value(QLatin1String("type")).toString());
    if (m.contains(QLatin1String("seq")))
        text += QStringLiteral(", seq %1").arg(m.value(QLatin1String("seq")).toVariant().toString());
    if (m.contains(QLatin1String("idx")))
        text += QStringLiteral(", idx %1").arg(m.value(QLatin1String("idx")).toVariant().toString());
    if (m.contains(QLatin1String("total")))
        text += QStringLiteral(" of %1").arg(m.value(QLatin1String("total")).toVariant().toString());
    return text;
}

} // namespace

bool packJsonObject(const QJsonObject &object, QByteArray &out, QString *error)
{
    out.clear();
    // The buffer is reserved up front so that small messages append without reallocating.
    out.reserve(8192);
    QString why;
    bool ok = false;
    try {
        ByteArrayStream stream{&out};
        Packer pk(stream);
        ok = packObject(pk, object, 0, why);
    } catch (const std::exception &e) {
        why = QString::fromUtf8(e.what());
    } catch (...) {
        why = QStringLiteral("unknown error");
    }
    if (!ok) {
        // Partial output is never returned; on failure the caller sees an empty array.
        out.clear();
        if (error)
            *error = why;
    }
    return ok;
}

QByteArray packJsonObject(const QJsonObject &object)
{
    QByteArray out;
    // Any error text is discarded; a failure gives an empty array.
    packJsonObject(object, out);
    return out;
}

std::vector<unsigned char> encodeFrame(const QJsonObject &message, QString *error)
{
    QByteArray encoded;
    QString why;
    if (!packJsonObject(message, encoded, &why)) {
        if (error)
            *error = QStringLiteral("cannot encode message: %1").arg(why);
        return {};
    }
    // Checked after encoding, since the size is known only then; the message is never split across
    // frames.
    if (encoded.size() > kMaxEncodedSize) {
        if (error)
            *error = QStringLiteral("message encoding takes %1 bytes, a frame holds at most %2")
                         .arg(encoded.size())
                         .arg(kMaxEncodedSize);
        return {};
    }
    // Every byte after the encoding keeps the padding value, and byte 0 carries the request report
    // identifier.
    std::vector<unsigned char> frame(kFrameSize, kPadding);
    frame[0] = kRequestReportId;
    std::copy(encoded.cbegin(), encoded.cend(), frame.begin() + 1);
    return frame;
}

DecodeResult unpackMap(const char *data, std::size_t size, bool allowTrailing, const DecodeLimits &limits)
{
    DecodeResult result;
    if (size == 0) {
        result.error = QStringLiteral("no data");
        return result;
    }
    // Rejects oversized input before any parsing work is done.
    if (size > limits.maxInput) {
        result.error = QStringLiteral("%1 bytes exceed the limit of %2").arg(size).arg(limits.maxInput);
        return result;
    }
    try {
        // Every element, key or string byte takes at least one input byte.
        const msgpack::v1::unpack_limit limit(size, size, size, size, size, limits.maxDepth);
        std::size_t offset = 0;
        bool referenced = false;
        // offset ends just past the parsed object, which the trailing check below compares with
        // size.
        msgpack::object_handle handle =
            msgpack::v1::unpack(data, size, offset, referenced, referenceBuffer, nullptr, limit);
        // With allowTrailing false the object must use the input exactly; e.g. 10 bytes with an
        // 8-byte map reports 2 trailing bytes.
        if (!allowTrailing && offset != size) {
            result.error = QStringLiteral("%1 trailing bytes after the object").arg(size - offset);
            return result;
        }
        const msgpack::object &o = handle.get();
        if (o.type != msgpack::type::MAP) {
            result.error = QStringLiteral("the object is not a map");
            return result;
        }
        QJsonValue value;
        QString why;
        if (!toJson(o, value, why)) {
            result.error = why;
            return result;
        }
        result.object = value.toObject();
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
        if (result.error.isEmpty())
            result.error = QStringLiteral("malformed MessagePack");
    } catch (...) {
        result.error = QStringLiteral("malformed MessagePack");
    }
    // On any failure the object is emptied, so callers see an object only together with an empty
    // error.
    if (!result.ok())
        result.object = QJsonObject();
    return result;
}

DecodeResult decodeReply(const QByteArray &reply, const DecodeLimits &limits)
{
    if (reply.isEmpty())
        return {QJsonObject(), QStringLiteral("empty reply")};
    // Byte 0 is skipped as the report identifier; a one-byte reply leaves an empty body, which
    // counts as padding alone.
    const char *body = reply.constData() + 1;
    const std::size_t size = std::size_t(reply.size() - 1);
    // A map never begins with 0xFF, so a body of padding alone is a reply without a message.
    if (allPadding(body, size))
        return {QJsonObject(), QStringLiteral("reply carries no message")};
    return unpackMap(body, size, true, limits);
}

QJsonObject decodeSettingsData(const QByteArray &reply)
{
    const DecodeResult r = decodeReply(reply);
    if (!r.ok()) {
        // Failures give an empty object, so callers cannot tell a failed decode from an empty
        // settings map except by this log line.
        qCCritical(lcBar) << "Error decoding settings data: " << r.error;
        return {};
    }
    return r.object;
}

QString describeFrame(const QByteArray &frame)
{
    return describeBytes(frame.constData(), std::size_t(frame.size()));
}

QString describeFrame(const std::vector<unsigned char> &frame)
{
    return describeBytes(reinterpret_cast<const char *>(frame.data()), frame.size());
}

QByteArray commandRequest(const ByteCommand &command)
{
    // Only the first two bytes of the command's request are sent.
    return QByteArray(reinterpret_cast<const char *>(command.request), 2);
}

QByteArray setUcProfileRequest(int profile)
{
    QByteArray r(2, '\0');
    r[0] = char(kSetUcProfileReport);
    // Only the low eight bits of profile are kept, e.g. 257 is sent as 1.
    r[1] = char(static_cast<unsigned char>(profile));
    return r;
}

QByteArray setWuStatusRequest(bool on)
{
    QByteArray r(2, '\0');
    r[0] = char(kSetWuStatusReport);
    r[1] = on ? char(1) : char(0);
    return r;
}

QString setUcProfileTag(int profile)
{
    return QStringLiteral("SET_UC_PROFILE_%1").arg(profile);
}

QString setWuStatusTag(bool on)
{
    return QStringLiteral("SET_WU_STATUS_%1").arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"));
}

static inline int byteAt(const QByteArray &reply, int i)
{
    return static_cast<unsigned char>(reply.at(i));
}

bool parseFwVersionReply(const QByteArray &reply, QString &version)
{
    if (!kGetFwVersion.reply.accepts(reply))
        return false;
    // Bytes 1 to 3 become decimal parts, e.g. 01 02 0A gives "1.2.10".
    version = QStringLiteral("%1.%2.%3").arg(byteAt(reply, 1)).arg(byteAt(reply, 2)).arg(byteAt(reply, 3));
    return true;
}

bool parseGitShaReply(const QByteArray &reply, QString &sha)
{
    if (!kGetGitSha.reply.accepts(reply))
        return false;
    // Bytes 1 to 4 become eight lowercase hex digits.
    sha = QString::fromLatin1(reply.mid(1, 4).toHex());
    return true;
}

bool parseUcProfileReply(const QByteArray &reply, int &profile)
{
    // A profile byte of 4 or more is refused even when the reply shape is accepted, so only 0 to 3
    // reach the caller.
    if (!kGetUcProfile.reply.accepts(reply) || byteAt(reply, 1) >= 4)
        return false;
    profile = byteAt(reply, 1);
    return true;
}

bool parseWuStatusReply(const QByteArray &reply, int &status)
{
    if (!kGetWuStatus.reply.accepts(reply))
        return false;
    // The raw status byte is passed on without a range check.
    status = byteAt(reply, 1);
    return true;
}

QString hexBytes(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size() * 3);
    for (const char c : bytes)
        text += QStringLiteral("%1 ").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    return text;
}

} // namespace zmd::bar

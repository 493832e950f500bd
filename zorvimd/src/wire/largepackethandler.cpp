/*
 * Splits an encoded message into numbered 512-byte packets and rebuilds the payload from such
 * packets. Each packet carries its own CRC-32, the whole payload's CRC and a set identifier shared
 * by the message. splitMessage encodes a JSON object through zmd::bar::packJsonObject and hands
 * the bytes to splitPayload with a random set identifier; packetToJson turns each packet into a
 * JSON message. On receipt, packetFromJson reads the fields back under strict integer checks, and
 * reassembleMessage checks the sequence and each packet's CRC before joining the data in index
 * order; checking the result against crc_set is left to validateMessageCRC. The only shared state
 * is the CRC table, which is used only by the table-driven routine.
 */
#include "wire/largepackethandler.h"

#include "wire/barframing.h"
#include "zorvimd/logging.h"

#include <QJsonValue>
#include <QRandomGenerator>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Filled once under crcTableOnce; only calculateCRC32Table reads it.
std::array<quint32, 256> crcTable;
std::once_flag crcTableOnce;

// Always eight hex digits, e.g. 255 prints as 0x000000ff.
QString hex32(quint32 v)
{
    return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0'));
}

// An integral JSON number in [lo, hi], else nothing.
bool integralIn(const QJsonValue &v, double lo, double hi, qint64 &out)
{
    // Rejects non-numbers, NaN, infinities, fractions and out-of-range values, so 3.0 passes but
    // 3.5 or the string "3" does not.
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d) || d < lo || d > hi)
        return false;
    // The fallback is only used when toInteger cannot give the value itself; d is already known to
    // be whole and in range.
    out = v.toInteger(qint64(d));
    return true;
}

int readInt(const QJsonValue &v)
{
    qint64 i = 0;
    // Anything that is not an integral number within int range reads as 0, e.g. an idx of 1.5 or
    // "2".
    return integralIn(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), i) ? int(i) : 0;
}

// A 32-bit value written as a number; a negative one within the signed range is taken as its
// two's complement, as a device that stores CRCs in signed integers sends them.
bool readU32Number(const QJsonValue &v, quint32 &out)
{
    qint64 i = 0;
    // Accepts -2^31 through 2^32-1; the cast then maps e.g. -1 to 0xFFFFFFFF.
    if (!integralIn(v, double(std::numeric_limits<qint32>::min()), double(std::numeric_limits<quint32>::max()), i))
        return false;
    out = quint32(i);
    return true;
}

quint32 readCrc(const QJsonValue &v, const char *warning, int idx)
{
    quint32 crc = 0;
    // A number outside that range is not text, so it falls through to the warning and reads as 0.
    if (v.isDouble() && readU32Number(v, crc))
        return crc;
    if (v.isString()) {
        bool ok = false;
        // Whitespace around the text is trimmed and the digits are read in base 16, so " 1a2b "
        // gives 0x1A2B.
        const uint parsed = v.toString().trimmed().toUInt(&ok, 16);
        return ok ? quint32(parsed) : 0; // non-hexadecimal text fails the CRC check later
    }
    qCWarning(lcLargePacket) << warning << idx;
    return 0;
}

} // namespace

void LargePacketHandler::initializeCRC32Table()
{
    // call_once makes concurrent first callers wait for a single fill instead of writing crcTable
    // together.
    std::call_once(crcTableOnce, [] {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
            crcTable[i] = c;
        }
        qCDebug(lcLargePacket) << "CRC32 table initialized";
    });
}

quint32 LargePacketHandler::calculateCRC32Table(const char *data, qsizetype size)
{
    initializeCRC32Table();
    // Starts from all ones and inverts at the end, so empty input gives 0xFFFFFFFF ^ 0xFFFFFFFF =
    // 0, matching calculateCRC32.
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        crc = (crc >> 8) ^ crcTable[(crc ^ static_cast<unsigned char>(data[i])) & 0xFFu];
    return crc ^ 0xFFFFFFFFu;
}

quint32 LargePacketHandler::calculateCRC32(const char *data, qsizetype size)
{
    // zlib computes the same CRC several bytes at a time (see the barcodec benchmark).
    if (size <= 0)
        return 0;
    // Empty input returns before zlib is called; crc32_z seeded with 0 gives the same standard
    // CRC-32 as the table routine.
    return quint32(crc32_z(0L, reinterpret_cast<const Bytef *>(data), z_size_t(size)));
}

quint32 LargePacketHandler::calculateCRC32(const QByteArray &data)
{
    return calculateCRC32(data.constData(), data.size());
}

QList<LargePacketHandler::PacketInfo> LargePacketHandler::splitPayload(const QByteArray &payload, quint32 seqSet)
{
    QList<PacketInfo> packets;
    // An empty payload yields no packets at all, not one empty packet.
    if (payload.isEmpty())
        return packets;
    const quint32 crcSet = calculateCRC32(payload);
    // Ceiling division: 1025 bytes need 3 packets, and the last one holds 1 byte.
    const qsizetype count = (payload.size() + kPacketPayloadSize - 1) / kPacketPayloadSize;
    qCDebug(lcLargePacket) << "Splitting message -"
                           << "size:" << payload.size() << "packets:" << count << "seq_set:" << seqSet
                           << "full CRC:" << hex32(crcSet);
    packets.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        PacketInfo p;
        // Indices are 1-based, which is what validatePacketSequence and reassembleMessage expect.
        p.idx = int(i + 1);
        p.total = int(count);
        p.seq_set = seqSet;
        // Every packet repeats the whole payload's CRC and set identifier; validatePacketSequence
        // requires them to agree.
        p.crc_set = crcSet;
        p.data = payload.mid(i * kPacketPayloadSize, kPacketPayloadSize);
        p.crc = calculateCRC32(p.data);
        qCDebug(lcLargePacket) << "Created packet" << p.idx << "- size:" << p.data.size() << "- CRC:" << hex32(p.crc);
        packets.append(p);
    }
    return packets;
}

QList<LargePacketHandler::PacketInfo> LargePacketHandler::splitMessage(const QJsonObject &message)
{
    QByteArray payload;
    QString error;
    if (!zmd::bar::packJsonObject(message, payload, &error)) {
        qCWarning(lcLargePacket) << "Cannot encode message for splitting:" << error;
        return {};
    }
    // A fresh random seq_set for each message, so packets from two messages do not pass
    // validatePacketSequence together.
    return splitPayload(payload, QRandomGenerator::global()->generate());
}

bool LargePacketHandler::validatePacketSequence(const QList<PacketInfo> &packets)
{
    if (packets.isEmpty())
        return false;
    const PacketInfo &first = packets.first();
    for (qsizetype i = 0; i < packets.size(); ++i) {
        const PacketInfo &p = packets.at(i);
        // Every packet must agree with the first on total, seq_set and crc_set.
        if (p.total != first.total || p.seq_set != first.seq_set || p.crc_set != first.crc_set) {
            qCWarning(lcLargePacket) << "Packet sequence validation failed -"
                                     << "packet" << p.idx << "has inconsistent metadata";
            return false;
        }
    }
    QList<int> indices;
    indices.reserve(packets.size());
    for (const PacketInfo &p : packets)
        indices.append(p.idx);
    // Sorting lets duplicates and out-of-range indices be stepped over: indices {3,1,1,2} with
    // total 3 pass, while {1,3} with total 3 fails at 2.
    std::sort(indices.begin(), indices.end());
    // Walks at most one step past the packets present: the first gap ends it.
    qsizetype pos = 0;
    for (qint64 want = 1; want <= first.total; ++want) {
        while (pos < indices.size() && indices.at(pos) < want)
            ++pos;
        if (pos >= indices.size() || indices.at(pos) != want) {
            qCWarning(lcLargePacket) << "Missing packet" << want << "in sequence";
            return false;
        }
    }
    qCDebug(lcLargePacket) << "Packet sequence validated -" << packets.size() << "packets, seq_set:" << first.seq_set;
    return true;
}

bool LargePacketHandler::validatePacketCRC(const PacketInfo &packet)
{
    const quint32 actual = calculateCRC32(packet.data);
    if (actual != packet.crc) {
        qCWarning(lcLargePacket) << "Packet" << packet.idx << "CRC validation failed -"
                                 << "expected:" << hex32(packet.crc) << "actual:" << hex32(actual);
        return false;
    }
    return true;
}

bool LargePacketHandler::validateMessageCRC(const QByteArray &payload, quint32 expectedCrc)
{
    const quint32 actual = calculateCRC32(payload);
    const bool pass = actual == expectedCrc;
    qCDebug(lcLargePacket) << "Message CRC validation -"
                           << "expected:" << hex32(expectedCrc) << "actual:" << hex32(actual)
                           << "result:" << (pass ? "PASS" : "FAIL");
    return pass;
}

QByteArray LargePacketHandler::reassembleMessage(const QList<PacketInfo> &packets)
{
    if (packets.isEmpty()) {
        qCWarning(lcLargePacket) << "Cannot reassemble - no packets provided";
        return {};
    }
    if (!validatePacketSequence(packets)) {
        qCWarning(lcLargePacket) << "Cannot reassemble - invalid packet sequence";
        return {};
    }
    const int total = packets.first().total;
    // A total of 0 or below passes validatePacketSequence because its loop never runs, so this
    // check is what refuses such lists.
    if (total < 1) {
        qCWarning(lcLargePacket) << "Cannot reassemble - packet total" << total;
        return {};
    }
    // One packet per index: a retransmitted copy must not be appended twice.
    QList<const PacketInfo *> ordered;
    ordered.reserve(packets.size());
    // Indices outside 1..total are dropped before sorting.
    for (const PacketInfo &p : packets) {
        if (p.idx >= 1 && p.idx <= total)
            ordered.append(&p);
    }
    // stable_sort keeps arrival order among equal indices, so the first copy of a repeated index
    // comes first.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PacketInfo *a, const PacketInfo *b) { return a->idx < b->idx; });
    QByteArray payload;
    int last = 0;
    for (const PacketInfo *p : ordered) {
        // Later copies of an index already taken are skipped, and their CRCs are never checked.
        if (p->idx == last)
            continue;
        last = p->idx;
        // One packet with a bad CRC discards the whole message.
        if (!validatePacketCRC(*p)) {
            qCWarning(lcLargePacket) << "Packet" << p->idx << "failed CRC validation";
            return {};
        }
        payload.append(p->data);
    }
    qCDebug(lcLargePacket) << "Reassembled message -"
                           << "total size:" << payload.size() << "from" << total << "packets";
    return payload;
}

LargePacketHandler::PacketInfo LargePacketHandler::packetFromJson(const QJsonObject &json)
{
    PacketInfo p;
    // Values that fail readInt read as 0; reassembleMessage then drops a packet with idx 0 and
    // refuses a total of 0.
    p.idx = readInt(json.value(QLatin1String("idx")));
    p.total = readInt(json.value(QLatin1String("total")));
    quint32 seqSet = 0;
    // A missing or invalid seq_set leaves 0 instead of failing the packet.
    if (readU32Number(json.value(QLatin1String("seq_set")), seqSet))
        p.seq_set = seqSet;
    p.crc = readCrc(json.value(QLatin1String("crc")), "Invalid CRC value type in JSON for packet", p.idx);
    p.crc_set = readCrc(json.value(QLatin1String("crc_set")), "Invalid CRC_SET value type in JSON for packet", p.idx);
    // AbortOnBase64DecodingErrors makes stray characters fail the decode instead of being skipped;
    // a failed decode leaves data empty.
    const auto decoded = QByteArray::fromBase64Encoding(json.value(QLatin1String("msg")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (decoded)
        p.data = *decoded;
    else
        qCWarning(lcLargePacket) << "Packet" << p.idx << "carries malformed Base64";
    return p;
}

QJsonObject LargePacketHandler::packetToJson(const PacketInfo &packet, const QString &type, const QString &version,
                                             quint32 seq)
{
    QJsonObject json;
    json.insert(QLatin1String("ver"), version);
    // Unsigned 32-bit fields are written as qint64 so values from 2^31 up stay positive;
    // readU32Number reads them back.
    json.insert(QLatin1String("seq"), qint64(seq));
    json.insert(QLatin1String("type"), type);
    json.insert(QLatin1String("idx"), packet.idx);
    json.insert(QLatin1String("total"), packet.total);
    json.insert(QLatin1String("seq_set"), qint64(packet.seq_set));
    json.insert(QLatin1String("crc"), qint64(packet.crc));
    json.insert(QLatin1String("crc_set"), qint64(packet.crc_set));
    json.insert(QLatin1String("msg"), QString::fromLatin1(packet.data.toBase64()));
    return json;
}

#pragma once
// Packet layer of the bar: a message too large for one frame is MessagePack-encoded, split into
// 512-byte packets with CRC-32s, each sent as its own small JSON message, and joined again.
// Stateless apart from the CRC table.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QtGlobal>

class LargePacketHandler
{
public:
    static constexpr int kPacketPayloadSize = 512;
    // Cap on the packets of one message we accept from a device (128 KiB of payload); settings
    // documents take a handful.
    static constexpr int kMaxPackets = 256;

    struct PacketInfo {
        int idx = 0;
        int total = 0;
        quint32 seq_set = 0;
        quint32 crc = 0;
        quint32 crc_set = 0;
        QByteArray data;
    };

    // Encodes the object and cuts the encoding into packets; empty when it cannot be encoded or
    // the encoding is empty.
    static QList<PacketInfo> splitMessage(const QJsonObject &message);
    // Cuts an encoded payload into packets with a given set identifier.
    static QList<PacketInfo> splitPayload(const QByteArray &payload, quint32 seqSet);
    // The payload of packets 1..total in index order, one packet per index (a repeated index
    // uses its first copy, surplus indices are ignored); empty on any failure.
    static QByteArray reassembleMessage(const QList<PacketInfo> &packets);

    static bool validateMessageCRC(const QByteArray &payload, quint32 expectedCrc);
    static bool validatePacketSequence(const QList<PacketInfo> &packets);
    static bool validatePacketCRC(const PacketInfo &packet);

    // Reads a packet message. "crc" and "crc_set" may be numbers or hexadecimal text; other
    // forms read as 0 with a warning. "msg" is Base64; malformed Base64 yields empty data.
    static PacketInfo packetFromJson(const QJsonObject &json);
    static QJsonObject packetToJson(const PacketInfo &packet, const QString &type, const QString &version,
                                    quint32 seq);

    // Standard CRC-32 (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF); 0 for no data.
    static quint32 calculateCRC32(const QByteArray &data);
    static quint32 calculateCRC32(const char *data, qsizetype size);
    // The same CRC computed byte by byte from the 256-entry table; kept as the reference the
    // faster routine is checked against.
    static quint32 calculateCRC32Table(const char *data, qsizetype size);
    // Builds the table once; safe to call from any thread.
    static void initializeCRC32Table();
};

#pragma once
// Wire formats of the bar's HID protocols, written from the byte layouts on the device side:
// CRC-32, the MessagePack subset the bar speaks, 1024-byte JSON frames and the 512-byte
// packet layer. The emulator deliberately shares no code with the program's own codecs, so
// each side checks the other.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include "../timefactor.h"

namespace barsim {

constexpr int kFrameSize = 1024;          // every JSON frame, report ID included
constexpr int kPacketPayload = 512;       // payload bytes per packet
constexpr char kRequestReportId = 0x30;   // host -> bar JSON frame
constexpr char kReplyReportId = 0x31;     // bar -> host JSON frame

// The emulator's one time factor (ZVX_TIME_FACTOR), shared with the rest of the tool.
using devsim::scaledMs;
using devsim::timeFactor;

// CRC-32 of zlib / ISO-HDLC (reflected 0xEDB88320, init and final XOR 0xFFFFFFFF).
quint32 crc32(const QByteArray &data);

namespace mp {

// Appends MessagePack items to a buffer, always in the shortest form.
class Writer {
public:
    void nil();
    void boolean(bool value);
    void integer(qint64 value);     // positive values take the unsigned forms
    void uinteger(quint64 value);
    void float32(float value);
    void float64(double value);
    // Integral values in the 64-bit ranges as the shortest integer, anything else as float 64:
    // the rule by which both sides write JSON numbers.
    void number(double value);
    void str(const QString &value); // header carries the UTF-8 byte length
    void bin(const QByteArray &value);
    void arrayHeader(quint32 count);
    void mapHeader(quint32 count);
    // null, bool, number, string, array and object (keys in the object's order).
    void json(const QJsonValue &value);

    const QByteArray &bytes() const { return m_out; }

private:
    QByteArray m_out;
};

QByteArray packJson(const QJsonValue &value);

// Decodes one MessagePack item starting at `offset`; bytes after it are left alone (frames
// carry 0xFF padding, which is itself a valid item). Maps become objects (str keys only),
// integers that fit qint64 stay exact, other numbers become doubles, bin becomes a Base64
// string. On failure returns false with a short reason in *error.
bool unpack(const QByteArray &data, int offset, QJsonValue *out, int *end, QString *error);

} // namespace mp

// Report ID, MessagePack of the message, 0xFF padding to 1024 bytes. Empty when the encoding
// does not fit into 1023 bytes.
QByteArray encodeFrame(char reportId, const QJsonObject &message);
// The message of a frame that begins with `reportId`; false with *error otherwise.
bool decodeFrame(const QByteArray &frame, char reportId, QJsonObject *message, QString *error);

struct Packet {
    int idx = 0;          // 1-based
    int total = 0;
    quint32 seqSet = 0;   // same in every packet of one message
    quint32 crc = 0;      // CRC-32 of data
    quint32 crcSet = 0;   // CRC-32 of the whole payload
    QByteArray data;      // at most kPacketPayload bytes
};

// Payload cut into 512-byte packets; an empty payload gives no packets.
QList<Packet> splitPayload(const QByteArray &payload, quint32 seqSet);
// The packet message: ver, seq, type, idx, total, seq_set, crc, crc_set and msg (Base64).
QJsonObject packetToJson(const Packet &packet, const QString &type, const QString &ver,
                         const QJsonValue &seq);
// Reads a packet message. "crc"/"crc_set" may be numbers or hexadecimal strings.
bool packetFromJson(const QJsonObject &message, Packet *packet, QString *error);

} // namespace barsim

/*
 * Builds and parses the camera's vendor HID frames and the answer payloads they carry. encodeFrame
 * writes the seven-byte header and zero-pads the frame to at least 64 bytes, and decodeFrame
 * checks a host report against that same layout. The answer helpers build the payload bytes that
 * encodeAnswer places after the header.
 */
#include "cameraframe.h"

namespace devsim::camera {

namespace {
constexpr quint8 kMagic[3] = {0xAA, 0xBB, 0xCC};

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}
} // namespace

QByteArray encodeFrame(quint8 group, quint8 command, const QByteArray &payload)
{
    // Byte 5 holds the payload length in one octet, so 255 is the most it can announce.
    if (payload.size() > 255)
        return {};
    // Short frames are padded out to kMinReportSize and longer ones keep their real size: a 3-byte
    // payload gives 64 bytes, a 100-byte payload gives 107.
    QByteArray frame(qMax(kMinReportSize, int(kHeaderSize + payload.size())), '\0');
    frame[0] = char(kMagic[0]);
    frame[1] = char(kMagic[1]);
    frame[2] = char(kMagic[2]);
    frame[3] = char(group);
    frame[4] = char(command);
    frame[5] = char(payload.size());
    frame[6] = 0;
    // Overwrites the zeroed bytes from offset 7 on; the bytes after the payload stay zero as
    // padding.
    frame.replace(kHeaderSize, payload.size(), payload);
    return frame;
}

std::optional<Frame> decodeFrame(const QByteArray &report, QString *error)
{
    if (report.size() < kHeaderSize) {
        setError(error, QStringLiteral("report too short for a frame header (%1 bytes)").arg(report.size()));
        return std::nullopt;
    }
    const auto *b = reinterpret_cast<const quint8 *>(report.constData());
    if (b[0] != kMagic[0] || b[1] != kMagic[1] || b[2] != kMagic[2]) {
        setError(error, QStringLiteral("bad frame magic"));
        return std::nullopt;
    }
    if (b[6] != 0) {
        setError(error, QStringLiteral("byte 6 is not zero"));
        return std::nullopt;
    }
    const int length = b[5];
    // Only the announced length must fit, and padding after it is ignored: a 64-byte report
    // announcing 60 bytes fails, because 7 + 60 = 67.
    if (report.size() < kHeaderSize + length) {
        setError(error, QStringLiteral("payload length %1 exceeds the report").arg(length));
        return std::nullopt;
    }
    Frame frame;
    frame.group = b[3];
    frame.command = b[4];
    frame.payload = report.mid(kHeaderSize, length);
    return frame;
}

QByteArray encodeAnswer(quint8 group, quint8 ackCommand, const QByteArray &answer)
{
    // The answer is cut to 56 bytes, so the frame is at most 63 bytes and encodeFrame pads it to
    // 64; byte 5 then holds the answer's own length, for example 1 for byteAnswer.
    QByteArray frame = encodeFrame(group, ackCommand, answer.left(kAnswerSize));
    return frame;
}

QByteArray byteAnswer(int value)
{
    return QByteArray(1, char(value & 0xFF));
}

QByteArray int32Answer(qint32 value)
{
    // The signed value is cast to unsigned first so that a negative number yields its
    // two's-complement bytes: 0x01020304 becomes 04 03 02 01.
    const quint32 v = quint32(value);
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * i)) & 0xFF);
    return out;
}

QByteArray textAnswer(const QString &text)
{
    QByteArray bytes = text.toLatin1().left(kAnswerSize);
    // The padding fills the text to the full 56 bytes, so a text answer always announces a length
    // of 56 in byte 5.
    bytes.append(QByteArray(kAnswerSize - bytes.size(), '\0'));
    return bytes;
}

} // namespace devsim::camera

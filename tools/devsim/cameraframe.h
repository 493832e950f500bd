#pragma once
// The camera's vendor HID frames, written from their byte layout:
//   AA BB CC <group> <command> <payload length> 00 <payload...>, zero-padded to 64 bytes.
// Requests and acknowledgements share the layout; an acknowledgement's answer is the 56 bytes
// after byte 6.

#include <QByteArray>
#include <QString>

#include <optional>

namespace devsim::camera {

constexpr int kMinReportSize = 64;
constexpr int kHeaderSize = 7;
constexpr int kAnswerSize = 56;

struct Frame {
    quint8 group = 0;
    quint8 command = 0;
    QByteArray payload;

    bool operator==(const Frame &) const = default;
};

// One frame, never shorter than 64 bytes. A payload longer than 255 bytes cannot be described
// by the length byte: the result is empty.
QByteArray encodeFrame(quint8 group, quint8 command, const QByteArray &payload = {});

// Parses one report written by the host. Fails (with *error) on a wrong magic, a report too
// short for its header or for the payload length it announces, or a non-zero byte 6.
std::optional<Frame> decodeFrame(const QByteArray &report, QString *error = nullptr);

// An acknowledgement carrying a 56-byte answer: the given bytes, zero-padded. Byte 5 tells
// how many of them are meaningful.
QByteArray encodeAnswer(quint8 group, quint8 ackCommand, const QByteArray &answer);

// Answer helpers for the answer kinds the camera uses.
QByteArray byteAnswer(int value);
QByteArray int32Answer(qint32 value);                 // little-endian
QByteArray textAnswer(const QString &text);           // 8-bit text, NUL-padded, cut to 56 bytes

} // namespace devsim::camera

#pragma once
// Framing of the bar's HID traffic: JSON messages travel as MessagePack in 1024-byte reports,
// byte commands as short fixed reports. Pure code: no device, no thread, no exception leaves it.

#include "zorvimd/common.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstddef>
#include <vector>

namespace zmd::bar {

inline constexpr int kFrameSize = 1024;
// A frame holds the report ID and at most this many bytes of MessagePack.
inline constexpr int kMaxEncodedSize = kFrameSize - 1;
inline constexpr unsigned char kRequestReportId = 0x30; // '0'
inline constexpr unsigned char kReplyReportId = 0x31;   // '1'
inline constexpr unsigned char kPadding = 0xFF;

// Bounds applied to everything unpacked from a device. Container and string sizes are further
// capped by the input size (every element takes at least one byte), so the unpacker never
// allocates much more than the bytes it was given.
struct DecodeLimits {
    std::size_t maxInput = 1024 * 1024;
    std::size_t maxDepth = 32;
};

struct DecodeResult {
    QJsonObject object;
    QString error; // empty on success

    bool ok() const { return error.isEmpty(); }
};

// MessagePack encoding of a JSON object: map header, then key (str) and value per member in the
// object's key order. Integral numbers in range become the smallest integer format (integers
// held exactly by QJsonValue keep all 64 bits), other numbers float 64. Never throws; returns
// false and sets *error when the object cannot be encoded.
bool packJsonObject(const QJsonObject &object, QByteArray &out, QString *error = nullptr);
// Convenience form: the encoding, or an empty array on failure.
QByteArray packJsonObject(const QJsonObject &object);

// The 1024-byte request frame: 0x30, the encoding, 0xFF padding. A message whose encoding takes
// more than 1023 bytes is refused (empty result and *error set), never cut.
std::vector<unsigned char> encodeFrame(const QJsonObject &message, QString *error = nullptr);

// Unpacks exactly one MessagePack map from data[0..size) and converts it to JSON. Bytes after
// the object are ignored when allowTrailing is set, otherwise they are an error.
DecodeResult unpackMap(const char *data, std::size_t size, bool allowTrailing,
                       const DecodeLimits &limits = {});

// A JSON reply frame: byte 0 is the report ID, then one MessagePack map, then padding that is
// ignored whatever its bytes are.
DecodeResult decodeReply(const QByteArray &reply, const DecodeLimits &limits = {});
// decodeReply for callers that only want the object: logs "Error decoding settings data: "
// with the reason (critical) and returns an empty object on failure.
QJsonObject decodeSettingsData(const QByteArray &reply);

// Short description of a JSON frame for log lines: its length, "type", "seq" and packet index
// when present. Never the content, which may carry credentials.
QString describeFrame(const QByteArray &frame);
QString describeFrame(const std::vector<unsigned char> &frame);

// Two bytes naming the awaited reply: its report ID and the fewest bytes that must follow it.
struct ReplyTemplate {
    unsigned char reportId = 0;
    unsigned char minPayload = 0;

    bool accepts(const QByteArray &reply) const
    {
        return reply.size() >= int(minPayload) + 1 && static_cast<unsigned char>(reply.at(0)) == reportId;
    }
};

inline constexpr ReplyTemplate kJsonReplyTemplate{kReplyReportId, 0x00};

// Byte commands of the bar.
struct ByteCommand {
    const char *tag;
    usb::hid::UsageType channel;
    unsigned char request[2];
    ReplyTemplate reply;
    int timeoutMs;
};

inline constexpr ByteCommand kGetFwVersion{"GET_FW_VERSION", usb::hid::Primary, {0x03, 0x04}, {0x04, 0x03}, 250};
inline constexpr ByteCommand kGetGitSha{"GET_GIT_SHA", usb::hid::Primary, {0x03, 0x08}, {0x05, 0x04}, 250};
inline constexpr ByteCommand kGetUcProfile{"GET_UC_PROFILE", usb::hid::Secondary, {0x20, 0x01}, {0x22, 0x01}, 250};
inline constexpr ByteCommand kGetWuStatus{"GET_WU_STATUS", usb::hid::Secondary, {0x23, 0x01}, {0x25, 0x01}, 250};
// In the command table of the bar, but no operation sends it.
inline constexpr ByteCommand kGetMachineType{"GET_MACHINE_TYPE", usb::hid::Primary, {0x03, 0x10}, {0x06, 0x01}, 250};
inline constexpr unsigned char kStartDfuMode[2] = {0x03, 0x01};

inline constexpr unsigned char kSetUcProfileReport = 0x21;
inline constexpr unsigned char kSetUcProfileReply = 0x22;
inline constexpr unsigned char kSetWuStatusReport = 0x24;
inline constexpr unsigned char kSetWuStatusReply = 0x25;
inline constexpr int kByteSetTimeoutMs = 500;

QByteArray commandRequest(const ByteCommand &command);
// 21 vv: set the UC profile (tag "SET_UC_PROFILE_%1").
QByteArray setUcProfileRequest(int profile);
// 24 01 / 24 00: switch automatic updates on or off (tag "SET_WU_STATUS_ON" / "_OFF").
QByteArray setWuStatusRequest(bool on);
QString setUcProfileTag(int profile);
QString setWuStatusTag(bool on);

// Reply parsers; each returns false when the reply is too short or has the wrong report ID.
// "%1.%2.%3" from bytes 1..3.
bool parseFwVersionReply(const QByteArray &reply, QString &version);
// Bytes 1..4 as eight lower-case hexadecimal digits.
bool parseGitShaReply(const QByteArray &reply, QString &sha);
// Byte 1; a UC profile is valid only below 4.
bool parseUcProfileReply(const QByteArray &reply, int &profile);
// Byte 1, any value.
bool parseWuStatusReply(const QByteArray &reply, int &status);

// Request bytes as "aa bb cc " for the tx/rx lines of byte commands.
QString hexBytes(const QByteArray &bytes);

} // namespace zmd::bar

#pragma once
// Byte layouts of the camera's firmware transfer over HID: the start and confirm commands
// (camera command frames), the 512-byte data reports and the unsolicited install progress
// report. Pure codecs, no I/O.

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace zmd::wire::camfw {

inline constexpr quint8 kGroup = 0x22;
inline constexpr quint8 kStartRequest = 0x00;
inline constexpr quint8 kStartAck = 0x01;
inline constexpr quint8 kConfirmRequest = 0x02;
inline constexpr quint8 kConfirmAck = 0x03;
inline constexpr quint8 kProgressReport = 0x04;

inline constexpr int kReportSize = 512;
inline constexpr quint8 kDataMarker = 0xBB;
inline constexpr int kDataHeader = 2;
inline constexpr int kBlockSize = kReportSize - kDataHeader; // 510 image bytes per report
inline constexpr int kFramePayloadOffset = 7;

// Payload of the start command: the image size, unsigned 32-bit big-endian.
QByteArray startPayload(quint32 imageSize);
// Payload of the confirm command: the checksum byte.
QByteArray confirmPayload(quint8 checksum);
// One data report: BB 00, then up to 510 image bytes, padded with 0x00 to 512 bytes.
QByteArray dataReport(const char *block, int length);
// Running checksum: the sum of all image bytes modulo 256.
quint8 addToChecksum(quint8 sum, const char *data, int length);

// Prefix of the install progress report (AA BB CC 22 04).
std::vector<unsigned char> progressPrefix();
// The progress carried by a whole progress report (prefix, then the frame's payload at
// offset 7), as a signed percent; nothing when the report is not one or is cut short.
std::optional<int> parseProgressReport(const QByteArray &report);

// Upload percentage after `sent` padded bytes of an image of `size` bytes. The padded count
// overshoots the size on the last block; the percentage never goes above 100.
int uploadPercent(quint64 sent, quint64 size);
// Blocks needed for an image of `size` bytes (the last one padded).
quint64 blockCount(quint64 size);

} // namespace zmd::wire::camfw

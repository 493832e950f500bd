/*
 * Encodes the start and confirm command payloads and the fixed 512-byte data reports of a camera
 * firmware upload. It also recognises the install progress report and computes block counts and
 * upload percentages. The functions hold no state; the caller carries the checksum through
 * addToChecksum from block to block and passes the result to confirmPayload.
 */
#include "wire/camerafirmwarewire.h"

#include <cstring>

namespace zmd::wire::camfw {

QByteArray startPayload(quint32 imageSize)
{
    QByteArray p(4, '\0');
    // Most significant byte first: 123456 (0x0001E240) gives 00 01 E2 40.
    p[0] = char(quint8(imageSize >> 24));
    p[1] = char(quint8(imageSize >> 16));
    p[2] = char(quint8(imageSize >> 8));
    p[3] = char(quint8(imageSize));
    return p;
}

QByteArray confirmPayload(quint8 checksum)
{
    return QByteArray(1, char(checksum));
}

QByteArray dataReport(const char *block, int length)
{
    QByteArray r(kReportSize, '\0');
    r[0] = char(kDataMarker);
    r[1] = 0;
    // Length is clamped to 0..510; extra bytes are not copied, and the rest stays zero-filled.
    const int n = qBound(0, length, kBlockSize);
    if (n > 0)
        memcpy(r.data() + kDataHeader, block, size_t(n));
    return r;
}

quint8 addToChecksum(quint8 sum, const char *data, int length)
{
    for (int i = 0; i < length; ++i)
        sum = quint8(sum + quint8(data[i]));
    return sum;
}

std::vector<unsigned char> progressPrefix()
{
    return {0xAA, 0xBB, 0xCC, kGroup, kProgressReport};
}

std::optional<int> parseProgressReport(const QByteArray &report)
{
    const auto prefix = progressPrefix();
    // At least 8 bytes are needed so the payload byte at offset 7 exists.
    if (report.size() <= kFramePayloadOffset)
        return std::nullopt;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (quint8(report.at(qsizetype(i))) != prefix[i])
            return std::nullopt;
    // Read as signed, so 0xFF gives -1.
    return int(qint8(report.at(kFramePayloadOffset)));
}

int uploadPercent(quint64 sent, quint64 size)
{
    if (size == 0)
        return 100;
    // Single precision, as the camera tools compute it; then clamped.
    const float percent = float(sent) * 100.0f / float(size);
    // Sending 1020 padded bytes of a 1000-byte image gives 102, reported as 100.
    return percent >= 100.0f ? 100 : int(percent);
}

quint64 blockCount(quint64 size)
{
    // Rounds up: 1021 bytes need 3 blocks, and 0 bytes need 0.
    return (size + kBlockSize - 1) / kBlockSize;
}

} // namespace zmd::wire::camfw

/*
 * Builds a camera command frame from group, request and payload, and cuts the payload area back
 * out of an acknowledgement.
 */
#include "wire/cameraframe.h"

namespace zmd::camera {

QByteArray buildFrame(quint8 group, quint8 request, const QByteArray &payload)
{
    QByteArray frame(qMax(kFrameSize, kPayloadOffset + int(payload.size())), '\0');
    frame[0] = char(0xAA);
    frame[1] = char(0xBB);
    frame[2] = char(0xCC);
    frame[3] = char(group);
    frame[4] = char(request);
    frame[5] = char(quint8(payload.size()));
    frame[6] = 0;
    for (int i = 0; i < payload.size(); ++i)
        frame[kPayloadOffset + i] = payload[i];
    return frame;
}

QByteArray ackPayload(const QByteArray &response)
{
    // mid clamps to the bytes that exist: a 20-byte response yields its 13 bytes from offset 7,
    // and one of 7 bytes or fewer yields an empty array.
    return response.mid(kPayloadOffset, kPayloadSize);
}

} // namespace zmd::camera

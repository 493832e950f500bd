#pragma once
// The camera's HID command frame: "AA BB CC", group, request, payload length, a zero byte,
// then the payload, zero-padded to 64 bytes. Acknowledgements use the same layout.

#include <QByteArray>
#include <QtGlobal>

namespace zmd::camera {

constexpr int kFrameSize = 64;
constexpr int kPayloadOffset = 7;
constexpr int kPayloadSize = 56;

// The frame for one request; longer than 64 bytes when the payload needs it.
QByteArray buildFrame(quint8 group, quint8 request, const QByteArray &payload);
// The payload area of a received acknowledgement (at most kPayloadSize bytes).
QByteArray ackPayload(const QByteArray &response);

} // namespace zmd::camera

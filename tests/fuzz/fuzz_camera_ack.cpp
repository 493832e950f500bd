// Camera acknowledgements and the frames they answer: the payload area of any report, and a
// frame built from fuzzed fields keeps its layout.

#include "fuzzcommon.h"
#include "wire/cameraframe.h"

using namespace zmd::camera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray report = bytesOf(data, size);
    const QByteArray payload = ackPayload(report);
    FUZZ_CHECK(payload.size() <= kPayloadSize);
    FUZZ_CHECK(payload == report.mid(kPayloadOffset, kPayloadSize));

    if (size < 2)
        return 0;
    const QByteArray body = report.mid(2);
    const QByteArray frame = buildFrame(quint8(data[0]), quint8(data[1]), body);
    FUZZ_CHECK(frame.size() == qMax(qsizetype(kFrameSize), kPayloadOffset + body.size()));
    FUZZ_CHECK(quint8(frame[0]) == 0xAA && quint8(frame[1]) == 0xBB && quint8(frame[2]) == 0xCC);
    FUZZ_CHECK(quint8(frame[3]) == data[0] && quint8(frame[4]) == data[1]);
    FUZZ_CHECK(quint8(frame[5]) == quint8(body.size()) && frame[6] == 0);
    FUZZ_CHECK(frame.mid(kPayloadOffset, body.size()) == body);
    // A frame read back as an acknowledgement gives its payload area back.
    FUZZ_CHECK(ackPayload(frame) == frame.mid(kPayloadOffset, kPayloadSize));
    return 0;
}

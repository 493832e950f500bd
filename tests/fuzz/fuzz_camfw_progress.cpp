// Input reports from a camera during its firmware install: only a report with the progress
// prefix and a payload byte yields a value, and that value is the payload byte, signed.

#include "fuzzcommon.h"
#include "wire/camerafirmwarewire.h"

#include <cstring>

namespace camfw = zmd::wire::camfw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray report = bytesOf(data, size);
    const auto progress = camfw::parseProgressReport(report);
    const auto prefix = camfw::progressPrefix();
    bool hasPrefix = report.size() > camfw::kFramePayloadOffset;
    for (size_t i = 0; hasPrefix && i < prefix.size(); ++i)
        hasPrefix = quint8(report.at(qsizetype(i))) == prefix[i];
    FUZZ_CHECK(progress.has_value() == hasPrefix);
    if (progress)
        FUZZ_CHECK(*progress == int(qint8(report.at(camfw::kFramePayloadOffset))));
    // The upload mapping never leaves 0..100 whatever the counts.
    if (size >= 16) {
        quint64 sent = 0, total = 0;
        memcpy(&sent, data, 8);
        memcpy(&total, data + 8, 8);
        const int p = camfw::uploadPercent(sent % (quint64(1) << 40), total % (quint64(1) << 40));
        FUZZ_CHECK(p >= 0 && p <= 100);
    }
    return 0;
}

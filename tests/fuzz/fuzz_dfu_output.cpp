// What dfu-util prints: its listing carries the strings the device reports (serial, alternate
// name, path), and its transfer output is cut into lines as it arrives. The first byte picks
// where the output is cut, so lines and progress are also read across chunk boundaries.

#include "firmware/dfuutil.h"
#include "fuzzcommon.h"

using zmd::fw::DfuListEntry;
using zmd::fw::DfuUtil;

namespace {

bool isHex4(const QString &s)
{
    if (s.size() != 4)
        return false;
    for (const QChar c : s)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype chunk = qsizetype(data[0] % 32) + 1;
    const QByteArray out = bytesOf(data + 1, size - 1);

    // Listing: every entry is a well-formed id, and its quoted fields hold no quote.
    const QList<DfuListEntry> entries = DfuUtil::parseListing(QString::fromUtf8(out));
    for (const DfuListEntry &e : entries) {
        FUZZ_CHECK(isHex4(e.vid) && isHex4(e.pid));
        FUZZ_CHECK(!e.serial.contains(u'"') && !e.path.contains(u'"') && !e.alt.contains(u'"'));
        FUZZ_CHECK(e.serial != QLatin1String("UNKNOWN"));
    }
    for (const DfuListEntry &e : DfuUtil::bootloaders(entries))
        FUZZ_CHECK(e.vid == QLatin1String(zmd::fw::kDfuBootloaderVid) && e.pid == QLatin1String(zmd::fw::kDfuBootloaderPid));

    // Transfer output fed in chunks: lines are whole, non-empty and without breaks, and what is
    // left over never holds a line break.
    QByteArray buffer;
    for (qsizetype at = 0; at < out.size(); at += chunk) {
        buffer += out.mid(at, chunk);
        for (const QString &line : DfuUtil::takeLines(buffer)) {
            FUZZ_CHECK(!line.isEmpty() && !line.contains(u'\r') && !line.contains(u'\n'));
            const int percent = DfuUtil::progressPercent(line);
            FUZZ_CHECK(percent >= -1 && percent <= 100);
        }
        FUZZ_CHECK(!buffer.contains('\r') && !buffer.contains('\n'));
    }
    const int percent = DfuUtil::progressPercent(QString::fromUtf8(out));
    FUZZ_CHECK(percent >= -1 && percent <= 100);
    return 0;
}

// The autostart entry in the user's config folder, which anyone may have edited: reading it
// never fails badly, and switching launch at sign-in on or off rewrites only the "Hidden" key,
// after which the entry reads back as switched.

#include "fuzzcommon.h"
#include "shell/launchonstart.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = inputFile(QStringLiteral("entry.desktop"), data, size);
    if (path.isEmpty())
        return 0;
    const bool before = utils::autostartEntryEnabled(path);
    if (!utils::writeAutostartEntry(path, !before, QStringLiteral("/opt/zvx/bin/zvx")))
        return 0;
    FUZZ_CHECK(utils::autostartEntryEnabled(path) == !before);
    FUZZ_CHECK(utils::writeAutostartEntry(path, before, QStringLiteral("/opt/zvx/bin/zvx")));
    FUZZ_CHECK(utils::autostartEntryEnabled(path) == before);
    return 0;
}

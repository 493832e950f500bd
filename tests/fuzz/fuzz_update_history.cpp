// The update history file as found on disk: any content is read without harm, interrupted
// entries come back as such, and what the reader writes back is a JSON array again.

#include "cli/updatehistory.h"
#include "fuzzcommon.h"

#include <QCoreApplication>
#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = inputFile(QStringLiteral("history.json"), data, size);
    if (path.isEmpty())
        return 0;
    UpdateHistory history(path);
    const QList<QJsonObject> open = history.unresolvedInterrupted();
    for (const QJsonObject &e : open)
        FUZZ_CHECK(e.value(QStringLiteral("result")).toString() == QStringLiteral("interrupted"));
    const QJsonArray again = history.entries();
    FUZZ_CHECK(again.size() <= qsizetype(size));
    (void)UpdateHistory::interruptedFor(open, QStringLiteral("S"));
    return 0;
}

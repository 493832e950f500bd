// The bars' schema cache file as found on disk: any content is read without harm, only known
// schemas under usable names come out, what is written back reads back the same, and a lookup
// through the file answers nothing but a known schema.

#include "devices/bar/schemacache.h"
#include "fuzzcommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using zmd::bar::SchemaCache;
    const QMap<QString, SchemaCache::Entry> entries = SchemaCache::parse(bytesOf(data, size));
    FUZZ_CHECK(entries.size() <= SchemaCache::kMaxEntries);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        FUZZ_CHECK(!it.key().isEmpty() && !it->firmware.isEmpty());
        FUZZ_CHECK(it->schema == QStringLiteral("1.0.0") || it->schema == QStringLiteral("1.1.0"));
    }
    FUZZ_CHECK(SchemaCache::parse(SchemaCache::serialize(entries)) == entries);

    const QString path = inputFile(QStringLiteral("bar-schemas.json"), data, size);
    if (path.isEmpty())
        return 0;
    SchemaCache cache(path);
    const QString kept = cache.lookup(QStringLiteral("ST1F0001"), QStringLiteral("1.6.4"));
    FUZZ_CHECK(kept.isEmpty() || kept == QStringLiteral("1.0.0") || kept == QStringLiteral("1.1.0"));
    return 0;
}

/*
 * Keeps a small JSON file that maps bar serials to the firmware and schema seen with them. lookup
 * and store each hold the mutex across a whole read, change and write of the file, so the file is
 * the only state and every call reads it again. parse and serialize are the two ends of the
 * format: an object with "format" 1 and "bars" keyed by serial, each entry holding "firmware" and
 * "schema". parse leaves out anything outside those rules.
 */
#include "devices/bar/schemacache.h"

#include "wire/barsettingsmessages.h"
#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zmd::bar {

namespace {
constexpr int kFormat = 1;
constexpr qsizetype kMaxTextLength = 64;

bool knownSchema(const QString &schema)
{
    return schema == QLatin1String(kSchema100) || schema == QLatin1String(kSchema110);
}

bool usableText(const QString &text)
{
    return !text.isEmpty() && text.size() <= kMaxTextLength;
}
} // namespace

// Oversized data, unparsable JSON or any other format number gives no entries. Keys are visited in
// sorted order, and reading stops once kMaxEntries entries have been accepted; rejected entries do
// not count towards that limit. A missing "firmware" reads as an empty string and is rejected.
QMap<QString, SchemaCache::Entry> SchemaCache::parse(const QByteArray &data)
{
    QMap<QString, Entry> entries;
    if (data.size() > kMaxFileBytes)
        return entries;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return entries;
    const QJsonObject root = doc.object();
    if (root.value(QLatin1String("format")).toInt() != kFormat)
        return entries;
    const QJsonObject bars = root.value(QLatin1String("bars")).toObject();
    for (auto it = bars.begin(); it != bars.end() && entries.size() < kMaxEntries; ++it) {
        const QJsonObject o = it.value().toObject();
        const Entry e{o.value(QLatin1String("firmware")).toString(), o.value(QLatin1String("schema")).toString()};
        if (usableText(it.key()) && usableText(e.firmware) && knownSchema(e.schema))
            entries.insert(it.key(), e);
    }
    return entries;
}

// The entries are written back in the same layout that parse reads.
QByteArray SchemaCache::serialize(const QMap<QString, Entry> &entries)
{
    QJsonObject bars;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        bars.insert(it.key(), QJsonObject{{QStringLiteral("firmware"), it->firmware}, {QStringLiteral("schema"), it->schema}});
    return QJsonDocument(QJsonObject{{QStringLiteral("format"), kFormat}, {QStringLiteral("bars"), bars}})
        .toJson(QJsonDocument::Indented);
}

QMap<QString, SchemaCache::Entry> SchemaCache::read() const
{
    // When the file cannot be read, it counts as empty, just like a malformed file.
    const std::optional<QByteArray> data = userfiles::readFile(m_path, kMaxFileBytes);
    return data ? parse(*data) : QMap<QString, Entry>{};
}

bool SchemaCache::write(const QMap<QString, Entry> &entries) const
{
    QString error;
    // The file is written with owner-only permissions (0600).
    if (userfiles::writeFile(m_path, serialize(entries), 0600, &error))
        return true;
    qCWarning(lcBar).noquote() << "Cannot keep the bar's settings schema:" << error;
    return false;
}

// Arguments are checked before the lock is taken. When the firmware differs, the entry is removed
// and the file rewritten; empty is returned even if that write fails.
QString SchemaCache::lookup(const QString &serial, const QString &firmware)
{
    if (m_path.isEmpty() || !usableText(serial) || !usableText(firmware))
        return {};
    QMutexLocker lock(&m_mutex);
    QMap<QString, Entry> entries = read();
    const auto it = entries.constFind(serial);
    if (it == entries.cend())
        return {};
    if (it->firmware == firmware)
        return it->schema;
    qCInfo(lcBar).noquote() << "Firmware of bar" << serial << "changed from" << it->firmware << "to" << firmware
                            << "- its settings schema is detected again";
    entries.remove(serial);
    write(entries);
    return {};
}

bool SchemaCache::store(const QString &serial, const QString &firmware, const QString &schema)
{
    if (m_path.isEmpty() || !usableText(serial) || !usableText(firmware) || !knownSchema(schema))
        return false;
    QMutexLocker lock(&m_mutex);
    QMap<QString, Entry> entries = read();
    const Entry entry{firmware, schema};
    // When the serial has no entry, value() returns an empty Entry, which never equals entry
    // because firmware is non-empty here. An unchanged entry returns true without writing.
    if (entries.value(serial) == entry)
        return true;
    entries.insert(serial, entry);
    // Bounded: the other bars' entries make room for this one.
    while (entries.size() > kMaxEntries) {
        // begin() is the alphabetically first serial, not the oldest entry. With 257 entries, that
        // first key is dropped, or the second one when the first is the bar being stored.
        auto other = entries.begin();
        if (other.key() == serial)
            ++other;
        entries.erase(other);
    }
    return write(entries);
}

} // namespace zmd::bar

#pragma once
// The settings message schema a bar was found to speak, kept per serial number and firmware
// version in a file of the user's cache folder, so that a later run skips the probes (a bar
// that knows 1.0.0 only takes some ten seconds of them). Only a schema the bar confirmed is
// kept; an entry made under other firmware is dropped when it is looked up. The file is ours
// but still read as untrusted: anything that does not parse counts as no entry.

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>

namespace zmd::bar {

class SchemaCache
{
public:
    struct Entry {
        QString firmware;
        QString schema;
        bool operator==(const Entry &) const = default;
    };

    static constexpr qint64 kMaxFileBytes = 64 * 1024;
    static constexpr int kMaxEntries = 256;

    // path: the cache file; empty keeps nothing.
    explicit SchemaCache(QString path) : m_path(std::move(path)) {}

    // The schema kept for serial under firmware, or empty. An entry of other firmware is
    // dropped from the file.
    QString lookup(const QString &serial, const QString &firmware);
    // Keeps schema ("1.0.0" or "1.1.0") for serial under firmware; false when it cannot be
    // written (nothing else depends on it).
    bool store(const QString &serial, const QString &firmware, const QString &schema);

    // The file's entries by serial; malformed entries are left out, a malformed file has none.
    static QMap<QString, Entry> parse(const QByteArray &data);
    static QByteArray serialize(const QMap<QString, Entry> &entries);

private:
    QMap<QString, Entry> read() const;
    bool write(const QMap<QString, Entry> &entries) const;

    QString m_path;
    // Bars detect on workers of their own: one read-change-write at a time in this process.
    QMutex m_mutex;
};

} // namespace zmd::bar

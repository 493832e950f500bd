/*
 * Reads a settings document that is to be written back to a device. The bytes are read with a size
 * bound and must parse as a JSON object. Every member that still holds the redaction marker is
 * removed at any depth of nested objects, and its dotted path is recorded so the caller can report
 * what was left out. keepSecretsOutOfCoreDumps stands apart from this: it sets the core file limit
 * to zero, marks the process not dumpable, and warns for each step that fails.
 */
#include "cli/settingsfile.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace cli {
namespace {

constexpr char kRedacted[] = "[REDACTED]";

// Drops members whose value is the redaction marker (a --get-settings document edited and
// sent back must not overwrite a secret with the marker); returns their dotted paths.
QStringList dropRedacted(QJsonObject &object, const QString &prefix = QString())
{
    QStringList dropped;
    // keys() returns a copy taken before the loop starts, so the removals and reinserts inside the
    // loop do not disturb the iteration.
    for (const QString &key : object.keys()) {
        const QJsonValue v = object.value(key);
        const QString path = prefix.isEmpty() ? key : prefix + QLatin1Char('.') + key;
        if (v.isString() && v.toString() == QLatin1String(kRedacted)) {
            object.remove(key);
            dropped << path;
        } else if (v.isObject()) {
            // The nested object is a copy. The recursion edits that copy, and insert() writes it
            // back; without the write-back, removals inside it would be lost. For example,
            // {"net":{"pw":"[REDACTED]"}} gives ["net.pw"], and net becomes {}.
            QJsonObject inner = v.toObject();
            dropped << dropRedacted(inner, path);
            object.insert(key, inner);
        }
    }
    return dropped;
}

} // namespace

std::optional<SettingsDocument> parseSettingsDocument(const QByteArray &bytes, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("Settings file is not valid JSON: %1 (at offset %2)")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return std::nullopt;
    }
    if (!parsed.isObject()) {
        *error = QStringLiteral("Settings file must hold a JSON object");
        return std::nullopt;
    }
    SettingsDocument doc;
    doc.settings = parsed.object();
    // Redaction runs only on a document that parsed, so every error path returns before anything
    // is dropped.
    doc.redacted = dropRedacted(doc.settings);
    return doc;
}

std::optional<SettingsDocument> readSettingsFile(const QString &path, QString *error)
{
    QString why;
    const std::optional<QByteArray> bytes = zmd::userfiles::readGivenFile(path, kMaxSettingsFileBytes, &why);
    if (!bytes) {
        *error = QStringLiteral("Cannot read settings file: %1").arg(why);
        return std::nullopt;
    }
    return parseSettingsDocument(*bytes, error);
}

void keepSecretsOutOfCoreDumps()
{
    // Zero for both the soft and the hard limit; a hard limit of zero cannot be raised again by an
    // unprivileged process.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        qCWarning(lcApp) << "Couldn't turn core dumps off:" << std::strerror(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        qCWarning(lcApp) << "Couldn't mark the process not dumpable:" << std::strerror(errno);
}

} // namespace cli

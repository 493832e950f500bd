#pragma once
// The settings document given to --set-settings: read with a size bound, checked, and cleared
// of members that still carry the redaction marker of --get-settings.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace cli {

// Far above any settings document (certificates are at most 10 KiB each); bounds the read of
// a device or pipe given as the file.
constexpr qint64 kMaxSettingsFileBytes = 1024 * 1024;

struct SettingsDocument {
    QJsonObject settings;
    QStringList redacted; // dotted paths of the members left out
};

// The document in bytes; nullopt with *error ("Settings file ...") when it is not one.
std::optional<SettingsDocument> parseSettingsDocument(const QByteArray &bytes, QString *error);
// The same for a file; *error names the path when it cannot be read.
std::optional<SettingsDocument> readSettingsFile(const QString &path, QString *error);

// For a run that reads or writes a bar's settings (with their passwords): no core dump, and no
// other process of the same user may read the memory (not dumpable). Warns on failure.
void keepSecretsOutOfCoreDumps();

} // namespace cli

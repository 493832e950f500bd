#pragma once
// Messages of the bar's settings protocol, their validation, the flat view of the settings
// document and the redaction of secrets for every log line that shows a document.

#include "zorvimd/barsettings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QString>
#include <QVariantMap>

namespace zmd::bar {

inline constexpr char kSchema100[] = "1.0.0";
inline constexpr char kSchema110[] = "1.1.0";

// {"ver", "seq": a fresh random 32-bit value, "type"}; "ver" is "1.0.0" while none is known.
QJsonObject buildMessage(const QString &type, const QString &schemaVersion);
QJsonObject buildMessage(const QString &type, const QString &schemaVersion, quint32 seq);
// The same with "msg" (a SET).
QJsonObject buildSetMessage(const QString &schemaVersion, const QJsonObject &settings);

// A sequence number as an unsigned 32-bit value; missing, non-integral or out-of-range reads 0.
quint32 readSeq(const QJsonValue &value);

// Whether a decoded reply answers the request: same "seq" (a reply "seq" of 0 always matches),
// not "nack", and "resp" for a "get", "ack" for a "set".
bool isValidSettingsData(const QJsonObject &request, const QJsonObject &reply);

// Flat view of a settings document: nested members joined with "__" ("network__ip"), array
// elements visited as objects under name + "__" + index, scalars as variants. Names containing
// "audio__" or "network__" also set "supports_audio_settings" / "supports_network_settings".
QVariantMap flattenSettings(const QJsonObject &settings);
// The inverse for a set of flat entries: a partial nested document. The two capability flags
// are not settings and are left out.
QJsonObject unflattenSettings(const QVariantMap &entries);

// True for member names that hold credentials: containing "password", "secret" or "token" in
// any letter case.
bool isSecretKey(const QString &key);
// The value with every secret member, at any depth, replaced by "[REDACTED]".
QJsonValue redactSecrets(const QJsonValue &value);
QJsonObject redactSecrets(const QJsonObject &object);
// Packet message for logs: secrets redacted and the Base64 "msg" chunk (which may carry a
// secret) replaced by its length.
QJsonObject redactPacketForLog(const QJsonObject &packet);

// Debug dump of a settings document (operation "GET", "SET"...): top-level keys, objects and
// arrays summarised, secrets redacted.
void logSettingsContent(const QLoggingCategory &category, const QString &operation, const QJsonObject &settings);
// Debug dump of a received reply frame: its size and its decoded content, redacted.
void logMessagePackData(const QLoggingCategory &category, const QString &operation, const QByteArray &reply);
// Indented JSON of a redacted document, for multi-line debug logs.
QByteArray redactedJson(const QJsonObject &object);

} // namespace zmd::bar

#pragma once
// What the application may do with a bar's settings document without knowing its wire form.

#include <QJsonObject>
#include <QVariantMap>

namespace zmd::bar {
// The document with every secret member, at any depth, replaced by "[REDACTED]".
QJsonObject redactSecrets(const QJsonObject &object);
// Flat view of a document: nested members joined with "__" ("network__ip"), array elements as
// objects under name + "__" + index; "supports_audio_settings" / "supports_network_settings"
// are set when such members exist.
QVariantMap flattenSettings(const QJsonObject &settings);
} // namespace zmd::bar

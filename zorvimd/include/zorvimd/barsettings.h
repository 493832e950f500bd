#pragma once
// What the application may do with a bar's settings document without knowing its wire form.

#include <QJsonObject>

namespace zmd::bar {
// The document with every secret member, at any depth, replaced by "[REDACTED]".
QJsonObject redactSecrets(const QJsonObject &object);
} // namespace zmd::bar

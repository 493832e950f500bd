#pragma once
// What the update manager reads from a firmware bundle before deciding to update: its
// metadata, without extracting the images; and the one version rule every update path follows.

#include <QString>

namespace zmd::fw {
// "FW_VERSION" of the bundle's metadata; empty when absent or the bundle cannot be read.
QString bundleFirmwareVersion(const QString &bundlePath);

// Below this a bar that runs it or later cannot come back once it runs the older one.
inline constexpr auto kDowngradeThreshold = "1.9.0";

struct VersionDecision {
    bool allowed = true;
    QString message; // why it is refused, or the note when the rule could not be applied
    QString hint;    // what the person can do next
};

// The version rule: an image older than what the device runs is refused unless allowOlder,
// the same version unless allowReinstall. An image or device without a readable version
// skips the rule (the message says so).
VersionDecision checkVersion(const QString &current, const QString &candidate, bool allowOlder, bool allowReinstall);
} // namespace zmd::fw

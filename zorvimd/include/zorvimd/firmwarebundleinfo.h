#pragma once
// What the update manager reads from a firmware bundle before deciding to update: its
// metadata, without extracting the images; and the one version rule every update path follows.

#include <QString>

#include <functional>

class QObject;

namespace zmd::fw {
// "FW_VERSION" of the bundle's metadata; empty when absent or the bundle cannot be read.
QString bundleFirmwareVersion(const QString &bundlePath);

// What a start needs to know of a firmware file before deciding.
struct FirmwareFileFacts {
    bool exists = false;
    bool regular = false;  // a FIFO or a device node is never opened
    QString bundleVersion; // of a ".pfa" bundle; "" when absent or not a bundle
};
// Reads the facts (blocking: a large bundle is read through).
FirmwareFileFacts inspectFirmwareFile(const QString &path);
// Reads them on the global thread pool; `then` runs on context's thread afterwards, not at all
// once context is gone.
void inspectFirmwareFileLater(const QString &path, QObject *context, std::function<void(const FirmwareFileFacts &)> then);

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

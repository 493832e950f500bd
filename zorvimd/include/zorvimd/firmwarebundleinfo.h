#pragma once
// What the update manager reads from a firmware bundle before deciding to update: its
// metadata, without extracting the images.

#include <QString>

namespace zmd::fw {
// "FW_VERSION" of the bundle's metadata; empty when absent or the bundle cannot be read.
QString bundleFirmwareVersion(const QString &bundlePath);
} // namespace zmd::fw

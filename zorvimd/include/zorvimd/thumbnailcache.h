#pragma once
// Where a camera's preset thumbnails are cached: one folder per serial number below the
// application's local data folder. The serial comes from the device, so it is encoded before
// it becomes a path component.

#include <QString>

namespace thumbnailcache {
// Folder name for a serial: letters, digits, '-' and '_' kept, every other byte as %XX.
// Empty for an empty serial (there is no folder for it).
QString folderName(const QString &serialNumber);
// base + "/" + folderName(serial), or empty when the serial has no folder.
QString folderPath(const QString &base, const QString &serialNumber);
// Removes that one folder and nothing else; a symbolic link is removed, not followed.
bool removeForSerial(const QString &base, const QString &serialNumber);
} // namespace thumbnailcache

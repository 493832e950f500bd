#include "zorvimd/firmwarebundleinfo.h"

#include "firmware/pfafile.h"

#include <QVersionNumber>

namespace zmd::fw {
QString bundleFirmwareVersion(const QString &bundlePath)
{
    return PfaFile::readMetadataOnly(bundlePath).value(QStringLiteral("FW_VERSION")).toString().trimmed();
}

VersionDecision checkVersion(const QString &current, const QString &candidate, bool allowOlder, bool allowReinstall)
{
    qsizetype suffix = 0;
    const QVersionNumber cur = QVersionNumber::fromString(current.trimmed(), &suffix);
    const bool curValid = !current.trimmed().isEmpty() && !cur.isNull() && suffix > 0;
    const QVersionNumber next = QVersionNumber::fromString(candidate.trimmed());
    if (candidate.trimmed().isEmpty() || next.isNull())
        return {true, QStringLiteral("The firmware file has no readable version: the version check is skipped"), {}};
    if (!curValid)
        return {true, QStringLiteral("The device's current firmware version is not known: the version check is skipped"), {}};
    const int order = QVersionNumber::compare(next, cur);
    if (order < 0 && !allowOlder) {
        const QVersionNumber threshold = QVersionNumber::fromString(QLatin1String(kDowngradeThreshold));
        const QString floor = cur >= threshold && next < threshold ? QString::fromLatin1(kDowngradeThreshold) : current.trimmed();
        return {false,
                QStringLiteral("Firmware downgrade is not supported. The device is running firmware %1, which cannot be "
                               "downgraded to %2. Please select firmware version %3 or later.")
                    .arg(current.trimmed(), candidate.trimmed(), floor),
                QStringLiteral("Pass --allow-older to install the older firmware anyway.")};
    }
    if (order == 0 && !allowReinstall)
        return {false,
                QStringLiteral("Firmware %1 is already installed on the device.").arg(current.trimmed()),
                QStringLiteral("Pass --allow-reinstall to install it again.")};
    return {};
}
} // namespace zmd::fw

/*
 * Reads the FW_VERSION entry from a .pfa bundle's metadata, gathers file facts either inline or on
 * the global thread pool, and decides whether a candidate version may replace the current one. The
 * synchronous call and the pooled task both go through inspectFirmwareFile, and the pooled result
 * reaches the caller through a context object.
 */
#include "zorvimd/firmwarebundleinfo.h"

#include "base/pooltask.h"
#include "firmware/pfafile.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>
#include <QVersionNumber>

#include <memory>

namespace zmd::fw {
QString bundleFirmwareVersion(const QString &bundlePath)
{
    return PfaFile::readMetadataOnly(bundlePath).value(QStringLiteral("FW_VERSION")).toString().trimmed();
}

FirmwareFileFacts inspectFirmwareFile(const QString &path)
{
    FirmwareFileFacts f;
    const QFileInfo info(path);
    f.exists = info.exists();
    f.regular = info.isFile();
    // The bundle version is read only for regular files ending in .pfa, matched
    // case-insensitively; any other file keeps the default.
    if (f.regular && path.endsWith(QLatin1String(".pfa"), Qt::CaseInsensitive))
        f.bundleVersion = bundleFirmwareVersion(path);
    return f;
}

void inspectFirmwareFileLater(const QString &path, QObject *context, std::function<void(const FirmwareFileFacts &)> then)
{
    // Held by a shared pointer because the pooled task outlives this call and still fills the
    // promise.
    auto promise = std::make_shared<QPromise<FirmwareFileFacts>>();
    auto *watcher = new QFutureWatcher<FirmwareFileFacts>(context);
    // With context as receiver, the callback runs in context's thread and is dropped if context is
    // destroyed first; an empty result list yields default facts.
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, then = std::move(then)] {
        watcher->deleteLater();
        const auto results = watcher->future().results();
        then(results.isEmpty() ? FirmwareFileFacts{} : results.first());
    });
    watcher->setFuture(promise->future());
    zmd::startOnPool(*QThreadPool::globalInstance(), [promise, path] {
        promise->start();
        promise->addResult(inspectFirmwareFile(path));
        promise->finish();
    });
}

// The candidate's version is checked before the current one, and either being unreadable lets the
// update proceed with a note. For example, current 2.0 and candidate 1.5 are refused without
// allowOlder, and equal versions are refused without allowReinstall.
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
        // The suggested minimum is the threshold when the device is at or above it and the
        // candidate is below it; otherwise it is the current version.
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

/*
 * Turns the controller's per-device details maps into the listing, either as indented text lines
 * for people or as one JSON object per device, and adds bars in their bootloader from a separate
 * source. SettledScanWait decides when to print: it does nothing until the controller reports its
 * first enumeration finished. After that it re-checks on every added device, every details change
 * and every 20 ms poll, and emits settled() once all devices in scope pass detailsSettled or the
 * deadline fires. DeviceListing connects that signal to print, which applies the targeting filter,
 * marks interrupted updates from the update history and emits finished with the exit code.
 */
#include "cli/listdevices.h"

#include "cli/cliout.h"
#include "cli/targeting.h"
#include "cli/updatehistory.h"
#include "shell/appoptions.h"

#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QJsonArray>
#include <QTimer>

namespace cli {
namespace {
// Poll interval of the settle check, so firmware reads that finish without a signal are noticed
// within about 20 ms.
constexpr int kPollMs = 20;

QString text(const QVariantMap &d, const char *key)
{
    // A missing key gives an invalid QVariant, so the text is empty rather than an error.
    return d.value(QString::fromLatin1(key)).toString();
}

// "Unknown" for a missing or empty name (a device whose nodes could not be opened has none).
QString nameOf(const QVariantMap &d)
{
    const QString name = text(d, details::kName);
    return name.isEmpty() ? QStringLiteral("Unknown") : name;
}
} // namespace

// Both the conversion flag and the value are checked, so an empty or non-numeric variant gives
// "unknown" and not "superspeed" through toInt's 0 fallback.
QString usbSpeedText(const QVariant &speed)
{
    bool ok = false;
    const int v = speed.toInt(&ok);
    if (ok && v == 0)
        return QStringLiteral("superspeed");
    if (ok && v == 1)
        return QStringLiteral("usb2");
    return QStringLiteral("unknown");
}

// The minor part is only appended to a non-empty version:
// {"fw_version":"1.2","fw_version_minor":"7"} gives "1.2 (7)", while a minor alone gives "".
QString firmwareVersionText(const QVariantMap &fwInfo)
{
    QString version = fwInfo.value(QStringLiteral("fw_version")).toString();
    const QString minor = fwInfo.value(QStringLiteral("fw_version_minor")).toString();
    if (!version.isEmpty() && !minor.isEmpty())
        version += QStringLiteral(" (%1)").arg(minor);
    return version;
}

QString firmwareLine(const QVariantMap &d)
{
    QString own = firmwareVersionText(d.value(QString::fromLatin1(details::kFwInfo)).toMap());
    if (own.isEmpty())
        own = QStringLiteral("unknown");
    // The camera half is only shown when an attached id is present, e.g. "1.2 (7), camera unknown"
    // when that camera's firmware was not read.
    if (text(d, details::kAttachedId).isEmpty())
        return own;
    QString camera = firmwareVersionText(d.value(QString::fromLatin1(details::kAttachedFwInfo)).toMap());
    if (camera.isEmpty())
        camera = QStringLiteral("unknown");
    return QStringLiteral("%1, camera %2").arg(own, camera);
}

QStringList deviceLines(const QString &id, const QVariantMap &d, const QStringList &accessProblems)
{
    const QStringList caps = d.value(QString::fromLatin1(details::kCaps)).toStringList();
    QString type = typeFromCaps(caps);
    if (type.isEmpty())
        type = QStringLiteral("unknown");
    QStringList lines{
        QStringLiteral("  Name:        %1").arg(nameOf(d)),
        QStringLiteral("  ID:          %1").arg(id),
        QStringLiteral("  Type:        %1").arg(type),
        QStringLiteral("  VID:PID:     %1").arg(text(d, details::kVidPid)),
        QStringLiteral("  Serial:      %1").arg(text(d, details::kSerialNumber)),
        QStringLiteral("  Caps:        %1").arg(caps.join(QStringLiteral(", "))),
        QStringLiteral("  Firmware:    %1").arg(firmwareLine(d)),
    };
    for (const QString &problem : accessProblems)
        lines << QStringLiteral("  Access:      %1").arg(problem);
    // The trailing empty entry makes the joined text end in a blank line that separates devices.
    // print inserts its warning just before it.
    lines << QString();
    return lines;
}

QJsonObject deviceJson(const QString &id, const QVariantMap &d, const QStringList &accessProblems)
{
    const QStringList caps = d.value(QString::fromLatin1(details::kCaps)).toStringList();
    const QString vidPid = text(d, details::kVidPid);
    // Precedence is recovery, then pairing, then incomplete. Any access problem overrides all of
    // them with "no_access".
    QString state = QStringLiteral("ready");
    if (d.value(QString::fromLatin1(details::kIsRecovery)).toBool())
        state = QStringLiteral("recovery");
    else if (d.value(QString::fromLatin1(details::kIsPairing)).toBool())
        state = QStringLiteral("pairing");
    else if (d.value(QString::fromLatin1(details::kIsIncomplete)).toBool())
        state = QStringLiteral("incomplete");
    if (!accessProblems.isEmpty())
        state = QStringLiteral("no_access");

    // "attached" is JSON null, not an absent key, when no camera id is reported, so every object
    // has the same keys.
    QJsonValue attached = QJsonValue::Null;
    if (!text(d, details::kAttachedId).isEmpty()) {
        attached = QJsonObject{
            {QStringLiteral("id"), text(d, details::kAttachedId)},
            {QStringLiteral("name"), text(d, details::kAttachedName)},
            {QStringLiteral("firmware"),
             QJsonObject::fromVariantMap(d.value(QString::fromLatin1(details::kAttachedFwInfo)).toMap())},
        };
    }
    QJsonObject o{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), nameOf(d)},
        {QStringLiteral("type"), typeFromCaps(caps).isEmpty() ? QStringLiteral("unknown") : typeFromCaps(caps)},
        {QStringLiteral("vid"), vidPid.section(QLatin1Char(':'), 0, 0)},
        {QStringLiteral("pid"), vidPid.section(QLatin1Char(':'), 1, 1)},
        {QStringLiteral("serial"), text(d, details::kSerialNumber)},
        {QStringLiteral("caps"), QJsonArray::fromStringList(caps)},
        {QStringLiteral("firmware"), QJsonObject::fromVariantMap(d.value(QString::fromLatin1(details::kFwInfo)).toMap())},
        {QStringLiteral("attached"), attached},
        {QStringLiteral("usb_speed"), usbSpeedText(d.value(QString::fromLatin1(details::kUsbSpeed)))},
        {QStringLiteral("state"), state},
    };
    // The "access" key only appears when there is at least one problem.
    if (!accessProblems.isEmpty())
        o.insert(QStringLiteral("access"), QJsonArray::fromStringList(accessProblems));
    return o;
}

QStringList bootloaderLines(const QVariantMap &b)
{
    // The empty-serial placeholder is only used in the text form. bootloaderJson keeps the serial
    // as "".
    const QString serial = b.value(QStringLiteral("serial")).toString();
    return {
        QStringLiteral("  Name:        Bar in its DFU bootloader"),
        QStringLiteral("  ID:          %1").arg(b.value(QStringLiteral("id")).toString()),
        QStringLiteral("  Type:        bootloader"),
        QStringLiteral("  VID:PID:     %1").arg(b.value(QStringLiteral("vid_pid")).toString()),
        QStringLiteral("  Serial:      %1").arg(serial.isEmpty() ? QStringLiteral("(not reported)") : serial),
        QStringLiteral("  Warning:     in its bootloader after a failed update; recover it with "
                       "--update-firmware BUNDLE.pfa --device-id %1")
            .arg(b.value(QStringLiteral("id")).toString()),
        QString(),
    };
}

QJsonObject bootloaderJson(const QVariantMap &b)
{
    // Mirrors deviceJson's keys with fixed values, so consumers of the JSON array see one shape
    // for both kinds of entry.
    const QString vidPid = b.value(QStringLiteral("vid_pid")).toString();
    return QJsonObject{
        {QStringLiteral("id"), b.value(QStringLiteral("id")).toString()},
        {QStringLiteral("name"), QStringLiteral("Bar in its DFU bootloader")},
        {QStringLiteral("type"), QStringLiteral("bootloader")},
        {QStringLiteral("vid"), vidPid.section(QLatin1Char(':'), 0, 0)},
        {QStringLiteral("pid"), vidPid.section(QLatin1Char(':'), 1, 1)},
        {QStringLiteral("serial"), b.value(QStringLiteral("serial")).toString()},
        {QStringLiteral("caps"), QJsonArray{QStringLiteral("dfu")}},
        {QStringLiteral("firmware"), QJsonObject()},
        {QStringLiteral("attached"), QJsonValue::Null},
        {QStringLiteral("usb_speed"), QStringLiteral("unknown")},
        {QStringLiteral("state"), QStringLiteral("bootloader")},
    };
}

QString accessProblemText(const QString &node)
{
    return QStringLiteral("no access to %1: install the udev rules, see README").arg(node);
}

QStringList accessProblems(const QStringList &nodes)
{
    QStringList problems;
    for (const QString &node : nodes)
        problems << accessProblemText(node);
    return problems;
}

// Not settled while the details are still empty, while pairing, while a HID device has no firmware
// map yet, or while an attached camera's firmware map is missing.
bool detailsSettled(const QVariantMap &d)
{
    if (d.isEmpty())
        return false;
    if (d.value(QString::fromLatin1(details::kIsPairing)).toBool())
        return false;
    const QStringList caps = d.value(QString::fromLatin1(details::kCaps)).toStringList();
    // Reading the firmware information starts with the first details request and ends with a
    // details change; a device in recovery answers it as well.
    if (caps.contains(QLatin1String(details::kCapHid)) && d.value(QString::fromLatin1(details::kFwInfo)).toMap().isEmpty())
        return false;
    if (!text(d, details::kAttachedId).isEmpty()
        && d.value(QString::fromLatin1(details::kAttachedFwInfo)).toMap().isEmpty())
        return false;
    return true;
}

SettledScanWait::SettledScanWait(DeviceController *controller, int maxWaitMs, QObject *parent)
    : QObject(parent), m_controller(controller), m_deadline(new QTimer(this)), m_poll(new QTimer(this))
{
    // Only the exact value 1 enables the full wait. An unset or non-numeric variable reads as 0.
    m_waitFull = qEnvironmentVariableIntValue("ZVX_LIST_FULL_WAIT") == 1;
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(maxWaitMs);
    // The deadline always ends the wait. The log line is skipped under the full wait, where
    // reaching the deadline is the intended outcome.
    connect(m_deadline, &QTimer::timeout, this, [this] {
        if (!m_waitFull)
            qCInfo(lcApp) << "Answering after the longest wait; some devices have not settled";
        finish();
    });
    // Firmware reads end on the devices' workers; a short poll sees them without a relay.
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, &SettledScanWait::check);
    // Without a controller no signals are connected and check is never reached, so start must end
    // the wait itself.
    if (m_controller) {
        // check ignores every trigger until this flag is set, so devices seen mid-scan cannot end
        // the wait early.
        connect(m_controller, &DeviceController::enumerationFinished, this, [this] {
            m_scanFinished = true;
            check();
        });
        connect(m_controller, &DeviceController::deviceDetailsChanged, this, &SettledScanWait::check);
        connect(m_controller, &DeviceController::deviceAdded, this, &SettledScanWait::check);
    }
}

void SettledScanWait::start()
{
    if (!m_controller) {
        // Finishes from the event loop rather than inside start, so settled() is emitted after
        // start has returned.
        QTimer::singleShot(0, this, &SettledScanWait::finish);
        return;
    }
    m_deadline->start();
    m_poll->start();
}

void SettledScanWait::check()
{
    if (m_done || !m_scanFinished)
        return;
    QStringList ids;
    if (m_scope) {
        const std::optional<QStringList> scope = m_scope();
        // A scope that cannot be told yet leaves the wait running until the next poll or signal.
        if (!scope)
            return;
        ids = *scope;
    } else {
        ids = m_controller->getDeviceIds();
    }
    // Asking for the details is also what starts a device's firmware read.
    bool settled = true;
    for (const QString &id : ids)
        settled = detailsSettled(m_controller->getVolatileDetails(id)) && settled;
    // Under the full wait only the deadline calls finish.
    if (settled && !m_waitFull)
        finish();
}

void SettledScanWait::finish()
{
    // The deadline and a check can both reach finish, so the guard keeps settled() to a single
    // emission.
    if (m_done)
        return;
    m_done = true;
    m_deadline->stop();
    m_poll->stop();
    emit settled();
}

DeviceListing::DeviceListing(DeviceController *controller, int maxWaitMs, QObject *parent)
    : QObject(parent), m_controller(controller), m_wait(new SettledScanWait(controller, maxWaitMs, this))
{
    connect(m_wait, &SettledScanWait::settled, this, &DeviceListing::print);
}

void DeviceListing::start()
{
    m_wait->start();
}

void DeviceListing::print()
{
    // The heading is printed before the controller check, so it also precedes that error.
    if (!jsonOutput())
        cli::print(QStringLiteral("\n=== Connected Devices ===\n"));
    if (!m_controller) {
        printError(ErrorCode::Io, QStringLiteral("Device controller not available"));
        emit finished(1);
        return;
    }
    // The targeting options filter the listing; a filter that matches nothing is an error.
    const QStringList ids = matchingDevices(m_controller, appOptions());
    // Without a bootloader source, only controller devices are listed.
    QVariantList bootloaders = m_bootloaders ? m_bootloaders() : QVariantList();
    // Taken before the bootloader list is narrowed to the target. With nothing on the bus at all,
    // a target that matches nothing prints "No devices connected." and exits 0 instead of failing.
    const bool anyOnTheBus = !m_controller->getDeviceIds().isEmpty() || !bootloaders.isEmpty();
    if (targetGiven(appOptions())) {
        // A bar in its bootloader answers to its id and serial only: it has no name or type yet.
        const QVariantMap named = findTargetBootloader(bootloaders);
        // Keeps only the bootloader the targeting options name, or none.
        bootloaders = named.isEmpty() ? QVariantList() : QVariantList{named};
    }
    if (targetGiven(appOptions()) && ids.isEmpty() && bootloaders.isEmpty() && anyOnTheBus) {
        printError(ErrorCode::NotFound, QStringLiteral("No connected device matches the targeting options"),
                   QStringLiteral("Run --list-devices without them to see every device."));
        emit finished(1);
        return;
    }
    QJsonArray array;
    if (ids.isEmpty() && bootloaders.isEmpty()) {
        cli::print(QStringLiteral("No devices connected."));
    } else {
        // The count includes bootloaders, e.g. two devices and one bootloader give "Found 3
        // device(s):".
        cli::print(QStringLiteral("Found %1 device(s):\n").arg(ids.size() + bootloaders.size()));
        // A device whose last update died mid-transfer may run unknown firmware: marked.
        const QList<QJsonObject> interrupted = UpdateHistory().unresolvedInterrupted();
        for (const QString &id : ids) {
            const QVariantMap d = m_controller->getVolatileDetails(id);
            const QStringList problems = accessProblems(m_controller->getInaccessibleNodes(id));
            const QJsonObject broken =
                UpdateHistory::interruptedFor(interrupted, d.value(QString::fromLatin1(details::kSerialNumber)).toString());
            if (jsonOutput()) {
                QJsonObject o = deviceJson(id, d, problems);
                if (!broken.isEmpty())
                    o.insert(QStringLiteral("interrupted_update"), broken.value(QStringLiteral("start")));
                array.append(o);
            } else {
                QStringList lines = deviceLines(id, d, problems);
                // Inserted before the last element, the blank separator line, so the warning stays
                // inside the device's block.
                if (!broken.isEmpty())
                    lines.insert(lines.size() - 1, QStringLiteral("  Warning:     firmware update interrupted (started %1)")
                                                       .arg(broken.value(QStringLiteral("start")).toString()));
                cli::print(lines.join(QLatin1Char('\n')));
            }
        }
        for (const QVariant &b : bootloaders) {
            if (jsonOutput())
                array.append(bootloaderJson(b.toMap()));
            else
                cli::print(bootloaderLines(b.toMap()).join(QLatin1Char('\n')));
        }
    }
    // With --json the whole array is printed once, after all devices are collected.
    if (jsonOutput())
        printJson(array);
    // An empty listing is still a success. Only a missing controller or an unmatched target exits
    // with 1.
    emit finished(0);
}

} // namespace cli

/*
 * Decides which existing logical device a newly seen composite device joins. findCandidate tries
 * four rules in order and returns the first hit with its index, a priority number and a reason.
 * First comes the device's serial among a candidate's keys, then a candidate id equal to the
 * device's location with any trailing port stripped. Next comes a later pairing key shared with a
 * candidate of the same product family, and last an empty candidate that mayReuseEmpty allows.
 * Product families are fixed PID lists, and a default Match means no candidate was found.
 */
#include "devices/pairing.h"

#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QRegularExpression>

namespace pairing {
namespace {
const QStringList kPairable{"4060", "4061", "4062", "4063", "4064", "4065", "406d",
                            "406e", "4074", "4075", "4076", "4077", "4079", "407a"};
const QStringList kFamilyT2{"4061", "4062", "4063", "4064", "4065", "406d", "406e"};
const QStringList kFamilyT3{"4074", "4075", "4076", "4077", "4079", "407a"};
const QStringList kFamilyT1{"4060"};
} // namespace

bool isPairablePid(const QString &pid)
{
    return kPairable.contains(pid);
}

bool sameProductFamily(const QString &a, const QString &b)
{
    // Both PIDs must appear in the same list; the comparison is exact text.
    for (const QStringList *family : {&kFamilyT2, &kFamilyT3, &kFamilyT1})
        if (family->contains(a) && family->contains(b))
            return true;
    return false;
}

QString stripPortNumber(const QString &location)
{
    // Removes one trailing dot-and-digits group: for example "1-2.3" becomes "1-2", while "1-2" is
    // left as it is.
    static const QRegularExpression trailingPort(QStringLiteral("\\.\\d+$"));
    QString stripped = location;
    stripped.remove(trailingPort);
    return stripped;
}

bool mayReuseEmpty(const QString &deviceId, bool camera, const Candidate &candidate)
{
    const DeviceId device(deviceId);
    // A logical device without former members is never reused by this rule.
    if (candidate.former.isEmpty())
        return false;
    bool returning = false;
    // Every former member must be the same device (same location) or a same-family device of the
    // other kind: a former camera elsewhere blocks a new camera but not a bar of its family.
    for (const FormerMember &f : candidate.former) {
        const DeviceId was(f.id);
        const bool sameDevice = was.location == device.location;
        returning = returning || sameDevice;
        if (!sameDevice && !sameProductFamily(device.pid, was.pid))
            return false;
        // A second device of a kind the logical device had is not its partner.
        if (!sameDevice && f.camera == camera)
            return false;
    }
    // Once all former members pass, a device returning to its old location may take the slot even
    // while the candidate is locked; an unrelated partner may take it only when the candidate is
    // unlocked.
    return returning || !candidate.locked;
}

Match findCandidate(const QString &deviceId, const QString &serial, const QStringList &keys,
                    const QList<Candidate> &candidates, const Describe &describe, bool camera)
{
    const QString pid = DeviceId(deviceId).pid;

    qCDebug(lcCtrl) << "=== PRIORITY 1: Serial number match ===";
    qCDebug(lcCtrl) << "New device:" << deviceId;
    qCDebug(lcCtrl) << "PID:" << pid;
    qCDebug(lcCtrl) << "New device serial:" << serial;
    qCDebug(lcCtrl) << "Available pairing keys:" << keys;
    for (int i = 0; i < candidates.size(); ++i) {
        const Candidate &c = candidates[i];
        qCDebug(lcCtrl) << "  Checking LogicalDevice:" << c.id;
        qCDebug(lcCtrl) << "    Keys:" << c.keys;
        qCDebug(lcCtrl) << "    Device count:" << c.memberCount;
        // Needs a non-empty serial; the first candidate in list order wins.
        if (!serial.isEmpty() && c.keys.contains(serial)) {
            qCWarning(lcCtrl) << "⚠️  SERIAL NUMBER MATCH FOUND!";
            qCDebug(lcCtrl) << "    New device:" << deviceId << "with serial:" << serial;
            qCDebug(lcCtrl) << "    Existing LogicalDevice:" << c.id << "with" << c.memberCount << "devices";
            // describe is optional and only feeds the log.
            const QPair<QString, QString> existing = describe ? describe(i) : QPair<QString, QString>{};
            qCDebug(lcCtrl) << "    Existing device name:" << existing.first;
            qCDebug(lcCtrl) << "    Existing device id:" << existing.second;
            qCInfo(lcCtrl) << "✓ Serial number match successful";
            return {i, 1, QStringLiteral("serial number")};
        }
    }
    qCDebug(lcCtrl) << "✗ No serial number match found";

    qCDebug(lcCtrl) << "Serial number match failed. Attempting PRIORITY 2: Location-based match";
    const QString location = DeviceId(deviceId).location;
    qCDebug(lcCtrl) << "Extracted location from device ID:" << location;
    const QString stripped = stripPortNumber(location);
    if (stripped != location) {
        qCDebug(lcCtrl) << "Windows: removing trailing port number";
        qCDebug(lcCtrl) << "Windows: Stripped" << location << "->" << stripped;
    }
    qCDebug(lcCtrl) << "Searching for existing logical device with location:" << stripped;
    for (int i = 0; i < candidates.size(); ++i) {
        // Compares against the candidate's id, not its keys; an empty location never matches.
        if (!stripped.isEmpty() && candidates[i].id == stripped) {
            qCDebug(lcCtrl) << "MATCH: Found existing logical device with location match:" << stripped;
            return {i, 2, QStringLiteral("location")};
        }
    }

    qCDebug(lcCtrl) << "Location match failed. Attempting PRIORITY 3: Other pairing key matching";
    for (int i = 0; i < candidates.size(); ++i) {
        const Candidate &c = candidates[i];
        qCDebug(lcCtrl) << "Checking logical device:" << c.id;
        qCDebug(lcCtrl) << "Existing device pairing keys:" << c.keys;
        // Starts at the second key; the first one is not tried here.
        for (int k = 1; k < keys.size(); ++k) {
            const QString &key = keys[k];
            qCDebug(lcCtrl) << "Checking pairing key:" << key;
            // An empty key (a port without a companion) says nothing about the device.
            if (key.isEmpty() || !c.keys.contains(key))
                continue;
            // A candidate with no known PID accepts any family.
            if (c.existingPid.isEmpty() || sameProductFamily(pid, c.existingPid)) {
                qCDebug(lcCtrl) << "MATCH: Found matching composite device for:" << deviceId << "in logical device:"
                                << c.id << "using pairing key:" << key;
                qCDebug(lcCtrl) << "    Product family validated: PID" << pid << "is compatible with PID"
                                << c.existingPid;
                return {i, 3, QStringLiteral("pairing key:") + key};
            }
            qCWarning(lcCtrl) << key << "matches, but product families differ:";
            qCWarning(lcCtrl) << "    New device PID:" << pid;
            qCWarning(lcCtrl) << "    Existing device PID:" << c.existingPid;
            qCWarning(lcCtrl) << "    Skipping this LogicalDevice to prevent cross-bar pairing";
            // On a family mismatch, the rest of this candidate's keys are skipped and the next
            // candidate is tried.
            break;
        }
    }

    qCDebug(lcCtrl) << "No pairing match found. Attempting PRIORITY 4: Find empty logical device";
    for (int i = 0; i < candidates.size(); ++i) {
        // Only candidates without members are considered, in list order.
        if (candidates[i].memberCount != 0)
            continue;
        if (!mayReuseEmpty(deviceId, camera, candidates[i])) {
            qCDebug(lcCtrl) << "Empty logical device" << candidates[i].id << "is kept for its own members";
            continue;
        }
        qCDebug(lcCtrl) << "Found empty logical device:" << candidates[i].id;
        return {i, 4, QStringLiteral("empty logical device")};
    }
    return {};
}

} // namespace pairing

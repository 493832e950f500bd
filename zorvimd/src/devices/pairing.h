#pragma once
// Rules that decide which logical device a new bar component joins.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

namespace pairing {

// PIDs of bar components (fixed in the pairing code, not read from the catalog).
bool isPairablePid(const QString &pid);
// Both PIDs belong to the same bar family (T1, T2 or T3).
bool sameProductFamily(const QString &pidA, const QString &pidB);
// Location with a trailing ".<digits>" port number removed.
QString stripPortNumber(const QString &location);

// A composite device that has left a logical device.
struct FormerMember {
    QString id; // composite device id
    bool camera = false;
};

// What the search needs to know of one existing logical device.
struct Candidate {
    QString id;          // logical device id
    QStringList keys;    // its pairing keys
    QString existingPid; // PID of its primary composite device; empty when it has none
    int memberCount = 0;
    QList<FormerMember> former; // members that left, for PRIORITY 4
    bool locked = false;        // held for members that are expected back
};

// Whether an empty logical device may take the device in by PRIORITY 4: its former members
// are of the device's family and pair with it, and one that is held for returning members is
// only taken by one of them (same location).
bool mayReuseEmpty(const QString &deviceId, bool camera, const Candidate &candidate);

struct Match {
    int index = -1;  // into the candidate list; -1 = none
    int priority = 0;
    QString method;  // "serial number", "location", "pairing key:<key>", "empty logical device"
    bool found() const { return index >= 0; }
};

// The four priorities in order; the first hit wins. keys[0] is the serial number.
// "name" and "id" of a candidate's details, for the log of a serial-number match.
using Describe = std::function<QPair<QString, QString>(int index)>;

// camera: the new device is a camera (for PRIORITY 4).
Match findCandidate(const QString &deviceId, const QString &serial, const QStringList &keys,
                    const QList<Candidate> &candidates, const Describe &describe = {}, bool camera = false);

} // namespace pairing

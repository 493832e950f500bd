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

// What the search needs to know of one existing logical device.
struct Candidate {
    QString id;          // logical device id
    QStringList keys;    // its pairing keys
    QString existingPid; // PID of its primary composite device; empty when it has none
    int memberCount = 0;
};

struct Match {
    int index = -1;  // into the candidate list; -1 = none
    int priority = 0;
    QString method;  // "serial number", "location", "pairing key:<key>", "empty logical device"
    bool found() const { return index >= 0; }
};

// The four priorities in order; the first hit wins. keys[0] is the serial number.
// "name" and "id" of a candidate's details, for the log of a serial-number match.
using Describe = std::function<QPair<QString, QString>(int index)>;

Match findCandidate(const QString &deviceId, const QString &serial, const QStringList &keys,
                    const QList<Candidate> &candidates, const Describe &describe = {});

} // namespace pairing

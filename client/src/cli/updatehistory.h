#pragma once
// The record of firmware updates: $XDG_STATE_HOME/zvx/history.json (~/.local/state when the
// variable is unset), a JSON array of entries {device, id, serial, file, from, to, start, end,
// result, error, pid}. An entry is written when an update starts ("running") and rewritten
// when it ends ("success", "failed", "stopped" by a signal where stopping is safe,
// "interrupted" when forced to quit, "stranded" when the bar was left in its DFU bootloader), so
// an update whose process died stays "running" with a
// dead pid: the next start turns it into "interrupted" too. An interrupted or stranded entry is
// open until a later successful update of the same serial.
// Every write replaces the file atomically.

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class UpdateHistory {
public:
    // path empty: the default location.
    explicit UpdateHistory(const QString &path = QString());

    static QString defaultPath();
    QString path() const { return m_path; }

    QJsonArray entries() const;
    // Appends a running entry; returns its key (the start time and pid) for finish().
    QString begin(const QJsonObject &entry);
    // extra: further fields of the entry (a bar's camera half: "camera_to").
    bool finish(const QString &key, const QString &result, const QString &toVersion, const QString &error,
                const QJsonObject &extra = {});

    // Marks running entries of dead processes as interrupted; returns every interrupted or stranded entry
    // not followed by a successful update of the same serial (oldest first).
    QList<QJsonObject> unresolvedInterrupted();
    // The unresolved interrupted entry of a device serial, if any.
    static QJsonObject interruptedFor(const QList<QJsonObject> &unresolved, const QString &serial);

    // Upper bound of kept entries: older ones are dropped first.
    static constexpr int kMaxEntries = 200;

private:
    QJsonArray load() const;
    bool save(const QJsonArray &entries) const;

    QString m_path;
};

#pragma once
// For tests that send signals to a program they started.

#include <QByteArray>
#include <QFile>
#include <QString>

// True once the process has taken every signal sent to it (none pending, or it is gone): a
// signal sent while another is still pending would merge with it if it is the same, and may be
// handled before it if it is not (any of the program's threads can take either).
inline bool signalsTaken(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray &line : status.readAll().split('\n'))
        if ((line.startsWith("ShdPnd:") || line.startsWith("SigPnd:")) && line.mid(7).trimmed().toULongLong(nullptr, 16))
            return false;
    return true;
}

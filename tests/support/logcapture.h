#pragma once
// Captures every log line of the process for assertions; warnings and worse still reach the
// test output. One per process (Qt has one message handler).

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

namespace logcapture {

inline QMutex &mutex()
{
    static QMutex m;
    return m;
}

inline QStringList &lines()
{
    static QStringList l;
    return l;
}

inline QtMessageHandler &previous()
{
    static QtMessageHandler h = nullptr;
    return h;
}

inline void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        QMutexLocker l(&mutex());
        lines() << msg;
    }
    if (type != QtDebugMsg && type != QtInfoMsg && previous())
        previous()(type, ctx, msg);
}

inline void install()
{
    previous() = qInstallMessageHandler(handler);
}

inline void clear()
{
    QMutexLocker l(&mutex());
    lines().clear();
}

inline QStringList captured()
{
    QMutexLocker l(&mutex());
    return lines();
}

// Lines containing needle.
inline int count(const QString &needle)
{
    QMutexLocker l(&mutex());
    int n = 0;
    for (const QString &line : std::as_const(lines()))
        n += line.contains(needle) ? 1 : 0;
    return n;
}

} // namespace logcapture

#pragma once
// A signal spy for signals that may be emitted on a device's worker thread. QSignalSpy records
// on the emitting thread, racing with the test that reads it; this one records on the test's
// thread: at once for an emission there, through the event loop for one from another thread.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

#include <type_traits>

class ThreadSpy : public QObject, public QList<QVariantList> {
public:
    template <typename Object, typename Sender, typename... Args>
    ThreadSpy(const Object *sender, void (Sender::*signal)(Args...))
    {
        connect(sender, signal, this, [this](const std::decay_t<Args> &...args) {
            append(QVariantList{QVariant::fromValue(args)...});
        }, Qt::AutoConnection);
    }

    // True once a new emission has been recorded, processing events meanwhile.
    bool wait(int timeoutMs = 5000)
    {
        const qsizetype before = size();
        QElapsedTimer timer;
        timer.start();
        while (size() == before && timer.elapsed() < timeoutMs)
            QTest::qWait(10);
        return size() > before;
    }
};

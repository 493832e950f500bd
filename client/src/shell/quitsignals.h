#pragma once
// Signals handled on the event loop. The handler only writes the signal number to a socket;
// the event loop does the rest.
//
// quitOnSignals: ends the event loop in order when one of the given signals arrives, so that
// destructors run (the emulator stops and its folder goes). The exit code is 128 + the signal
// number.
//
// SignalRelay: while it lives, the given signals come to its received() instead (of the quit
// above or of the default action, which is back when the relay goes). One relay at a time;
// GUI thread only.

#include <QList>
#include <QObject>

#include <csignal>
#include <initializer_list>
#include <utility>

namespace shell {
void quitOnSignals(std::initializer_list<int> signalNumbers);

class SignalRelay : public QObject {
    Q_OBJECT
public:
    explicit SignalRelay(std::initializer_list<int> signalNumbers, QObject *parent = nullptr);
    ~SignalRelay() override;

    bool handles(int signalNumber) const;
    // "SIGINT" for 2 and so on; "signal N" for others.
    static QString signalName(int signalNumber);

signals:
    void received(int signalNumber);

private:
    QList<std::pair<int, struct sigaction>> m_previous;
};
} // namespace shell

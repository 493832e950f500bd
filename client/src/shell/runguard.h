#pragma once
// Keeps one running instance per user. A second start knocks at the running instance, which
// then brings its window back, and exits; "--term" asks running instances to quit.

#include <QObject>
#include <QString>

#include <memory>

class RunGuard : public QObject {
    Q_OBJECT

public:
    // Derives the names only; nothing is claimed until tryToRun().
    explicit RunGuard(QObject *parent = nullptr);
    ~RunGuard() override;

    // True when this process is now the running instance and listens for other starts.
    // False when another instance runs (it has been asked to show its window) or the
    // instance claim cannot be made.
    bool tryToRun();

    // Sends the terminate message to a running instance, if there is one.
    // Whether a running instance was asked to quit.
    bool terminateOthers();

    // Full path of the local socket the running instance listens on.
    QString serverName() const;

signals:
    // Another start asked the running instance to bring its window back.
    void restoreRequested();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

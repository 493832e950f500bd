#pragma once
// A thread pool with a fixed maximum thread count; with N = 1 it is a serial work queue.

#include <QThreadPool>

template <int N>
class LimitedThreadPool : public QThreadPool {
public:
    explicit LimitedThreadPool(QObject *parent = nullptr) : QThreadPool(parent) { setMaxThreadCount(N); }
};

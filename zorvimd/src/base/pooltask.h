#pragma once
// Work handed to a QThreadPool, with the hand-over stated to thread checkers: Qt's queue between
// the caller and the pool thread synchronises inside Qt, where an instrumented build cannot see
// it, so everything the task captured would look raced.

#include <QRunnable>
#include <QThreadPool>

#include <functional>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ZVX_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZVX_TSAN_ANNOTATE 1
#endif
#endif

#ifdef ZVX_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace zmd {

class PoolTask final : public QRunnable {
public:
    explicit PoolTask(std::function<void()> work) : m_work(std::move(work))
    {
        setAutoDelete(true);
#ifdef ZVX_TSAN_ANNOTATE
        __tsan_release(this); // after the task is fully built
#endif
    }
    void run() override
    {
#ifdef ZVX_TSAN_ANNOTATE
        __tsan_acquire(this); // before the first read of what it holds
#endif
        m_work();
    }

private:
    std::function<void()> m_work;
};

inline void startOnPool(QThreadPool &pool, std::function<void()> work)
{
    pool.start(new PoolTask(std::move(work)));
}

} // namespace zmd

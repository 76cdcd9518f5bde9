// A pool of worker threads taking jobs in order, the urgent ones first, and
// the one place where the library starts its threads. Owns its workers and
// their queues; the jobs not started when the pool ends are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ploda/ploda.h"

namespace ploda {

// Starts body on a thread of its own through the starter (std::thread when
// null); a thread that is not joinable when none could be started, whatever
// the starter threw.
std::thread start_thread(ThreadStarter* starter, std::function<void()> body);

// Workers start as jobs find none idle, up to the count, so the first jobs do
// not wait for all of them. When a worker cannot be started the jobs go to
// those already running, and with none they run on the submitting thread.
// One thread owns the pool: it alone submits and destroys it.
class WorkerPool {
public:
    WorkerPool(unsigned count, ThreadStarter* starter);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The work queued for a worker, or done here before the call returns
    // when the pool has none. Throws only before the work is queued, so no
    // job is ever left queued for an owner that has gone.
    std::future<void> submit(std::function<void()> work, bool urgent);
    // The workers started so far (the owner's thread only).
    size_t started() const { return threads_.size(); }

private:
    void run();
    void start_worker();

    ThreadStarter* const starter_;
    const size_t count_;

    // Owner's thread only: started in submit(), joined in the destructor.
    std::vector<std::thread> threads_;
    bool start_failed_ = false;  // no more workers are tried once one failed

    // Under mutex_: the queues are filled by the owner and emptied by the
    // workers; idle_ counts the workers waiting on wake_ (each adds itself
    // before the wait, removes itself after it); stopping_ is set once, by the
    // owner, and read by the workers each time they wake.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> urgent_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace ploda

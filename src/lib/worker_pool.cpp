// The worker pool and the library's thread starts: a start that fails costs
// a worker, never a job, so what the jobs compute never depends on how many
// threads could be had.
#include "worker_pool.h"

#include <memory>
#include <utility>

namespace ploda {

std::thread start_thread(ThreadStarter* starter, std::function<void()> body) {
    try {
        if (starter == nullptr) return std::thread(std::move(body));
        return starter->start(std::move(body));
    } catch (...) {
        // A thread limit (EAGAIN) and a failed allocation alike: no thread.
        return std::thread();
    }
}

WorkerPool::WorkerPool(unsigned count, ThreadStarter* starter) : starter_(starter), count_(count) {
    threads_.reserve(count);
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::future<void> WorkerPool::submit(std::function<void()> work, bool urgent) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    std::future<void> done = task->get_future();
    std::function<void()> job = [task] { (*task)(); };
    bool another = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        another = idle_ <= urgent_.size() + jobs_.size() && threads_.size() < count_ && !start_failed_;
    }
    if (another) start_worker();
    if (threads_.empty()) {
        // No worker at all: the caller's thread does the work, in order.
        job();
        return done;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : jobs_).push_back(std::move(job));
    }
    wake_.notify_one();
    return done;
}

void WorkerPool::start_worker() {
    std::thread thread = start_thread(starter_, [this] { run(); });
    if (thread.joinable())
        threads_.push_back(std::move(thread));  // room reserved: this cannot throw
    else
        start_failed_ = true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_++;
            wake_.wait(lock, [this] { return stopping_ || !urgent_.empty() || !jobs_.empty(); });
            idle_--;
            if (stopping_) return;
            std::deque<std::function<void()>>& queue = urgent_.empty() ? jobs_ : urgent_;
            job = std::move(queue.front());
            queue.pop_front();
        }
        job();
    }
}

}  // namespace ploda

// The worker pool: every job runs once whatever number of its workers could be
// started, on the submitting thread when none could.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "failing_threads.h"
#include "worker_pool.h"

namespace {

TEST(WorkerPool, EveryJobRunsOnceWhateverTheThreadsStarted) {
    constexpr int JOBS = 200;
    for (unsigned started : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(testing::Message() << started << " of 4 workers start");
        FailingStarter starter(started);
        std::vector<std::atomic<int>> runs(JOBS);
        std::vector<int> here(JOBS, 0);
        std::vector<std::future<void>> done;
        const std::thread::id caller = std::this_thread::get_id();
        {
            ploda::WorkerPool pool(4, &starter);
            for (int j = 0; j < JOBS; j++) {
                done.push_back(pool.submit(
                    [&, j] {
                        runs[j]++;
                        here[j] = std::this_thread::get_id() == caller;
                    },
                    j % 3 == 0));
                // Without workers the job is done before submit returns.
                if (started == 0) {
                    EXPECT_EQ(done.back().wait_for(std::chrono::seconds(0)), std::future_status::ready) << j;
                }
            }
            for (std::future<void>& d : done) d.get();
        }
        for (int j = 0; j < JOBS; j++) {
            EXPECT_EQ(runs[j].load(), 1) << "job " << j;
            EXPECT_EQ(here[j], started == 0 ? 1 : 0) << "job " << j;
        }
        EXPECT_LE(starter.asked(), started + 1) << "a failed start is not tried again";
    }
}

// A job that throws hands its exception to its future; the pool goes on.
TEST(WorkerPool, AJobsExceptionGoesToItsFuture) {
    for (unsigned started : {0u, 2u}) {
        FailingStarter starter(started);
        ploda::WorkerPool pool(2, &starter);
        std::future<void> bad = pool.submit([] { throw std::runtime_error("job failed"); }, false);
        std::atomic<bool> ran{false};
        std::future<void> good = pool.submit([&ran] { ran = true; }, true);
        EXPECT_THROW(bad.get(), std::runtime_error);
        good.get();
        EXPECT_TRUE(ran);
    }
}

}  // namespace

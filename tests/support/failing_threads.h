// A thread starter for the tests that fails chosen starts as a thread limit
// would (EAGAIN), counting every start asked of it.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "ploda/ploda.h"

class FailingStarter final : public ploda::ThreadStarter {
public:
    // Fails start number `first_failing` (from 0), and every later one unless
    // only_that_one.
    explicit FailingStarter(unsigned first_failing, bool only_that_one = false)
        : first_failing_(first_failing), only_that_one_(only_that_one) {}

    std::thread start(std::function<void()> body) override {
        const unsigned n = asked_++;
        if (n == first_failing_ || (n > first_failing_ && !only_that_one_))
            throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
        return std::thread(std::move(body));
    }
    unsigned asked() const { return asked_.load(); }

private:
    const unsigned first_failing_;
    const bool only_that_one_;
    std::atomic<unsigned> asked_{0};
};

// The runner's promises: queue order, never on the posting thread, drain, and
// every queued task run before the destructor returns.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "callback_runner.h"

namespace tarvex::server {
namespace {

TEST(CallbackRunner, RunsInOrderOffThePostingThread) {
    CallbackRunner runner;
    std::mutex mutex;
    std::vector<int> order;
    bool on_poster = false;
    const std::thread::id poster = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(runner.post([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            on_poster = on_poster || std::this_thread::get_id() == poster;
        }));
    }
    runner.drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(on_poster);
}

// A callback that registers the next one (as a transfer does block after
// block) hands it to the other thread, which must wake for it.
TEST(CallbackRunner, ATaskPostedByATaskRunsOnTheOtherThread) {
    CallbackRunner runner;
    constexpr int kChain = 500;
    std::atomic<int> ran{0};
    std::atomic<int> same_thread{0};
    std::function<void(std::thread::id)> step = [&](std::thread::id previous) {
        const std::thread::id self = std::this_thread::get_id();
        if (self == previous) ++same_thread;
        if (++ran < kChain) {
            EXPECT_TRUE(runner.post([&, self] { step(self); }));
        }
    };
    const std::thread::id poster = std::this_thread::get_id();
    ASSERT_TRUE(runner.post([&, poster] { step(poster); }));
    runner.drain();
    EXPECT_EQ(ran.load(), kChain);
    EXPECT_EQ(same_thread.load(), 0);
}

TEST(CallbackRunner, DestructorRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        CallbackRunner runner;
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(runner.post([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 100);
}

// Posts from several threads at once, some while a task runs: none is lost
// and drain() returns only when all ran.
TEST(CallbackRunner, PostsFromManyThreadsAllRun) {
    CallbackRunner runner;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 250; ++i) EXPECT_TRUE(runner.post([&] { ++ran; }));
        });
    }
    for (std::thread &poster : posters) poster.join();
    runner.drain();
    EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace tarvex::server

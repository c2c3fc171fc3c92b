#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "callback_runner.h"

using tarvex::server::CallbackRunner;

namespace {

// What the tasks saw, in the order they ran.
struct Record {
    std::mutex mutex;  // guards the fields below
    std::vector<int> order;
    int ran_on_poster = 0;

    void ran(int number, std::thread::id poster) {
        std::lock_guard lock(mutex);
        order.push_back(number);
        if (poster == std::this_thread::get_id()) ++ran_on_poster;
    }
};

// A chain of tasks, each posting the next from inside itself (as a read callback
// registers the next read), beside tasks posted from outside.
void post_chain(CallbackRunner &runner, Record &record, int number, int last, std::atomic<int> &failed) {
    const std::thread::id poster = std::this_thread::get_id();
    const bool queued = runner.post([&runner, &record, number, last, poster, &failed] {
        record.ran(number, poster);
        if (number < last) post_chain(runner, record, number + 1, last, failed);
    });
    if (!queued) ++failed;
}

}  // namespace

TEST(CallbackRunner, TasksRunInOrderNeverOnTheirPosterAndDrainWaitsForChains) {
    CallbackRunner runner;
    for (int round = 0; round < 200; ++round) {
        Record record;
        std::atomic<int> failed{0};
        post_chain(runner, record, 0, 9, failed);
        runner.drain();
        EXPECT_EQ(failed.load(), 0);
        std::vector<int> expected;
        for (int i = 0; i <= 9; ++i) expected.push_back(i);
        ASSERT_EQ(record.order, expected) << "round " << round;
        ASSERT_EQ(record.ran_on_poster, 0) << "round " << round;
    }
}

TEST(CallbackRunner, TasksPostedFromOutsideRunInOrderAndStoppingRunsWhatIsQueued) {
    Record record;
    {
        CallbackRunner runner;
        for (int i = 0; i < 1000; ++i) {
            const std::thread::id poster = std::this_thread::get_id();
            ASSERT_TRUE(runner.post([&record, i, poster] { record.ran(i, poster); }));
        }
    }
    ASSERT_EQ(record.order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(record.order[static_cast<size_t>(i)], i);
    EXPECT_EQ(record.ran_on_poster, 0);
}

TEST(CallbackRunner, DestroyedWhileItsRunningTaskPostsAnotherRunsBothAndEnds) {
    // The task posts only once the destructor has begun: the idle thread must
    // still be there to run what it posts, and no thread may be started anew.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ran{0};
        std::atomic<bool> destroying{false};
        {
            CallbackRunner runner;
            ASSERT_TRUE(runner.post([&] {
                while (!destroying) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
                EXPECT_TRUE(runner.post([&] { ++ran; }));
                ++ran;
            }));
            destroying = true;
        }
        EXPECT_EQ(ran, 2) << round;
    }
}

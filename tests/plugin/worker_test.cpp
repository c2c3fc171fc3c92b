// Worker threads: every worker runs at once on a thread of its own, threads
// that ran a worker run the next ones, stopping the pool leaves no thread
// behind, and a child of fork runs workers on threads of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "worker.h"

namespace
{

struct Gathering {
    std::mutex Mutex; /* guards the fields below */
    std::condition_variable Changed;
    int Arrived = 0;
    int Expected = 0;
    bool AllMet = true;
    std::vector<pthread_t> Threads;
};

/* Waits until every worker of the gathering has arrived: a worker queued behind
 * another would never see them all. */
void *gather(void *Arg)
{
    Gathering *g = static_cast<Gathering *>(Arg);
    std::unique_lock<std::mutex> lock(g->Mutex);
    g->Threads.push_back(pthread_self());
    g->Arrived++;
    g->Changed.notify_all();
    if (!g->Changed.wait_for(lock, std::chrono::seconds(30), [g] { return g->Arrived >= g->Expected; }))
        g->AllMet = false;
    return nullptr;
}

void wait_for_no_workers()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (worker_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(worker_count(), 0);
}

/* The threads of this process. */
int thread_count()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

}  // namespace

TEST(Workers, RunAtOnceOnThreadsOfTheirOwnThatLaterWorkersReuse)
{
    Gathering together;
    together.Expected = 6; /* more than the threads kept waiting */
    for (int i = 0; i < together.Expected; i++)
        ASSERT_EQ(worker_start(gather, &together), 0);
    wait_for_no_workers();
    EXPECT_TRUE(together.AllMet) << "a worker waited for another to end";
    const std::set<pthread_t> first(together.Threads.begin(), together.Threads.end());
    EXPECT_EQ(first.size(), 6u);

    for (int i = 0; i < 3; i++) {
        Gathering alone;
        alone.Expected = 1;
        ASSERT_EQ(worker_start(gather, &alone), 0);
        wait_for_no_workers();
        ASSERT_EQ(alone.Threads.size(), 1u);
        EXPECT_EQ(first.count(alone.Threads[0]), 1u) << "a new thread ran a worker while others waited";
    }

    worker_stop_idle();
    Gathering after;
    after.Expected = 2;
    for (int i = 0; i < after.Expected; i++)
        ASSERT_EQ(worker_start(gather, &after), 0);
    wait_for_no_workers();
    EXPECT_TRUE(after.AllMet);
    worker_stop_idle();
}

TEST(Workers, StoppingThePoolLeavesNoThreadBehind)
{
    /* A first worker, so that a thread the sanitizers start along with the first
     * thread (ThreadSanitizer's) is there before the count. */
    Gathering first;
    first.Expected = 1;
    ASSERT_EQ(worker_start(gather, &first), 0);
    wait_for_no_workers();
    worker_stop_idle();
    const int before = thread_count();
    Gathering together;
    together.Expected = 6; /* some wait for the next worker, the others end */
    for (int i = 0; i < together.Expected; i++)
        ASSERT_EQ(worker_start(gather, &together), 0);
    wait_for_no_workers();
    EXPECT_GT(thread_count(), before) << "no thread was kept for the next worker";
    worker_stop_idle();
    /* Threads that were not kept end detached, a moment after their worker. */
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(thread_count(), before);
}

TEST(Workers, RunInAChildOfForkThoughTheParentsThreadsWait)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer does not start threads in the child of a multi-threaded process";
#endif
    Gathering before;
    before.Expected = 1;
    ASSERT_EQ(worker_start(gather, &before), 0);
    wait_for_no_workers();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* Handed to a waiting thread of the parent's, the worker would never run. */
        Gathering after;
        after.Expected = 1;
        if (worker_start(gather, &after) != 0)
            _exit(2);
        for (int i = 0; i < 30000 && worker_count() > 0; i++)
            usleep(1000);
        _exit(worker_count() == 0 && after.Threads.size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    worker_stop_idle();
}

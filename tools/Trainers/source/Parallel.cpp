#include "trainers/Parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace trainers {

namespace {

// Set while a thread runs a piece of a job: work it starts itself runs serially.
thread_local bool insideJob = false;

struct Job {
    const std::function<void(size_t)>* fn = nullptr;
    size_t n = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;

    void work()
    {
        const bool outer = insideJob;
        insideJob = true;
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= n || failed.load())
                break;
            try {
                (*fn)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
        insideJob = outer;
    }
};

// Worker threads kept for the life of the process; each job takes as many of
// them as its caller asks for.
class Pool {
public:
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_workers)
            t.join();
    }

    // Runs the job on `helpers` pool threads and the caller; returns when all are done.
    void run(const std::shared_ptr<Job>& job, size_t helpers)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_workers.size() < helpers)
            m_workers.emplace_back([this] { loop(); });
        m_job = job;
        m_seats = helpers;
        m_busy = helpers;
        ++m_generation;
        lock.unlock();
        m_wake.notify_all();
        job->work();
        lock.lock();
        m_done.wait(lock, [&] { return m_busy == 0; });
        m_job.reset();
    }

    std::mutex& callerMutex() { return m_callerMutex; }

private:
    void loop()
    {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || (m_generation != seen && m_seats > 0); });
            if (m_stop)
                return;
            seen = m_generation;
            --m_seats;
            std::shared_ptr<Job> job = m_job;
            lock.unlock();
            job->work();
            lock.lock();
            if (--m_busy == 0)
                m_done.notify_all();
        }
    }

    std::mutex m_mutex, m_callerMutex;
    std::condition_variable m_wake, m_done;
    std::vector<std::thread> m_workers;
    std::shared_ptr<Job> m_job;
    size_t m_seats = 0, m_busy = 0;
    uint64_t m_generation = 0;
    bool m_stop = false;
};

Pool& pool()
{
    static Pool p;
    return p;
}

}  // namespace

void parallelFor(size_t n, int threads, const std::function<void(size_t)>& fn)
{
    if (n == 0)
        return;
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->n = n;
    const size_t helpers = std::min(size_t(std::max(threads, 1)), n) - 1;
    // Serial when one thread is asked for, inside another job, or while
    // another caller holds the pool.
    std::unique_lock<std::mutex> caller(pool().callerMutex(), std::defer_lock);
    if (helpers == 0 || insideJob || !caller.try_lock())
        job->work();
    else
        pool().run(job, helpers);
    if (job->error)
        std::rethrow_exception(job->error);
}

void parallelBlocks(size_t n, size_t blockSize, int threads, const std::function<void(size_t, size_t)>& fn)
{
    blockSize = std::max<size_t>(blockSize, 1);
    const size_t blocks = (n + blockSize - 1) / blockSize;
    parallelFor(blocks, threads, [&](size_t b) { fn(b * blockSize, std::min(n, (b + 1) * blockSize)); });
}

}  // namespace trainers

#include "web/worker_pool.hpp"

#include <chrono>
#include <thread>

#include "common/memory.hpp"

namespace web::detail {

namespace {
// Extra workers above the minimum linger this long, so a burst does not start threads twice.
constexpr auto IDLE_LINGER = std::chrono::seconds(30);
// A worker that served a connection and then waited this long for the next one hands its
// heap's spare memory back, once.
constexpr auto IDLE_RELEASE = std::chrono::milliseconds(250);
}  // namespace

WorkerPool::WorkerPool(std::size_t min_workers, std::size_t max_workers)
    : min_workers_(min_workers == 0 ? 1 : min_workers),
      max_workers_(max_workers < min_workers_ ? min_workers_ : max_workers) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ >= jobs_.size()) {
        wake_.notify_one();
        return;
    }
    if (workers_ < max_workers_) {
        ++workers_;
        std::thread([this] { work(); }).detach();
    }
}

void WorkerPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Workers finish the connection they serve; the server has stopped accepting by now.
    all_gone_.wait(lock, [this] { return workers_ == 0; });
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    const auto has_work = [this] { return stopping_ || !jobs_.empty(); };
    bool served = false;
    for (;;) {
        ++idle_;
        bool woke = false;
        if (served) {
            served = false;
            woke = wake_.wait_for(lock, IDLE_RELEASE, has_work);
            if (!woke) {
                --idle_;  // a connection arriving meanwhile starts a worker rather than wait
                lock.unlock();
                memory::release_idle_thread();
                lock.lock();
                ++idle_;
                woke = has_work();
            }
        }
        if (!woke) woke = wake_.wait_for(lock, IDLE_LINGER, has_work);
        --idle_;
        if (!jobs_.empty()) {  // queued connections are served even while stopping
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            // The connection is closed: what this worker's heap freed while serving it goes
            // back to the system now rather than stay with a worker that may wait a long time.
            memory::release_thread_free();
            served = true;
            lock.lock();
            continue;
        }
        if (stopping_ || (!woke && workers_ > min_workers_)) break;
    }
    if (--workers_ == 0) all_gone_.notify_all();
}

}  // namespace web::detail

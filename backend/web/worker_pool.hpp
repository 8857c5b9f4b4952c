#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace web::detail {

// The server's workers. The library hands each accepted connection to one worker for as long
// as the connection stays open, so a fixed pool lets a handful of idle or slowly-sending
// clients hold every worker while real requests wait. This pool starts a new worker whenever a
// connection arrives and none is free, up to `max_workers`, and lets the extra workers go
// after they have been idle for a while; past the cap, connections queue.
class WorkerPool : public httplib::TaskQueue {
public:
    WorkerPool(std::size_t min_workers, std::size_t max_workers);
    ~WorkerPool() override;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void work();

    const std::size_t min_workers_;
    const std::size_t max_workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_gone_;
    std::deque<std::function<void()>> jobs_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace web::detail

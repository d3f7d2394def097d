#include "platform/request_pool.hpp"

#include "common/thread_name.hpp"

namespace platform {

RequestPool::RequestPool(std::size_t threads, std::size_t queue) : limit_(queue) {
  threads_.reserve(threads);
  for (std::size_t k = 0; k < threads; ++k) {
    threads_.emplace_back([this] {
      common::name_this_thread("requests");
      serve();
    });
  }
}

void RequestPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto &thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

bool RequestPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= limit_) {
      return false;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void RequestPool::serve() {
  while (true) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

} // namespace platform

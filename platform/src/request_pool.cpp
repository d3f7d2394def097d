#include "platform/request_pool.hpp"

#include "common/thread_name.hpp"

namespace platform {

// Work no one awaits: nobody is told when it is given up.
class RequestPool::Posted final : public Job {
public:
  explicit Posted(std::move_only_function<void()> work) : work_(std::move(work)) {}
  void run() override { work_(); }
  bool drop(bool always) override { return always; }

private:
  std::move_only_function<void()> work_;
};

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
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (const auto &job : dropped) {
    job->drop(true);
  }
  for (auto &thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

bool RequestPool::post(std::move_only_function<void()> job) {
  return enqueue(std::make_unique<Posted>(std::move(job)), Whose::Request);
}

bool RequestPool::enqueue(std::unique_ptr<Job> job, Whose whose) {
  // Let go outside the lock: their work may hold anything.
  std::vector<std::unique_ptr<Job>> given_up;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    // Jobs no one waits for any more make room before a thread is free to find them.
    const bool bounded = whose == Whose::Request;
    if (bounded && queue_.size() >= limit_) {
      for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->drop(false)) {
          given_up.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (bounded && queue_.size() >= limit_) {
      return false;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void RequestPool::serve() {
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->run();
  }
}

} // namespace platform

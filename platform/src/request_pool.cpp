#include "platform/request_pool.hpp"

#include "common/thread_name.hpp"
#include "platform/thread_priority.hpp"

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

RequestPool::RequestPool(std::size_t threads, std::size_t queue) : queue_(std::make_shared<Queue>(queue)) {
  threads_.reserve(threads);
  for (std::size_t k = 0; k < threads; ++k) {
    threads_.emplace_back([queue = queue_] {
      common::name_this_thread("requests");
      // Below the devices' work; a thread the system keeps where it was still serves.
      (void)lower_this_thread_for_requests();
      serve(queue);
    });
  }
}

void RequestPool::stop() {
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->jobs);
  }
  queue_->wake.notify_all();
  for (const auto &job : dropped) {
    job->drop(true);
  }
  for (auto &thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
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
  auto &queue = *queue_;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.stopping) {
      return false;
    }
    // Jobs no one waits for any more make room before a thread is free to find them.
    const bool bounded = whose == Whose::Request;
    if (bounded && queue.jobs.size() >= queue.limit) {
      for (auto it = queue.jobs.begin(); it != queue.jobs.end();) {
        if ((*it)->drop(false)) {
          given_up.push_back(std::move(*it));
          it = queue.jobs.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (bounded && queue.jobs.size() >= queue.limit) {
      return false;
    }
    queue.jobs.push_back(std::move(job));
  }
  queue.wake.notify_one();
  return true;
}

void RequestPool::serve(const std::shared_ptr<Queue> &queue) {
  while (true) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&queue] { return queue->stopping || !queue->jobs.empty(); });
      if (queue->stopping) {
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job->run();
  }
}

} // namespace platform

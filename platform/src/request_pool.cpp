#include "platform/request_pool.hpp"

#include <algorithm>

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

RequestPool::RequestPool(std::size_t threads, std::size_t queue)
    : queue_(std::make_shared<Queue>(queue, std::max<std::size_t>(threads, 2) - 1)) {
  threads = std::max<std::size_t>(threads, 2);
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
  std::array<Jobs, CLASSES> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    dropped.swap(queue_->jobs);
  }
  queue_->wake.notify_all();
  for (const auto &jobs : dropped) {
    for (const auto &job : jobs) {
      job->drop(true);
    }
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
  return enqueue(std::make_unique<Posted>(std::move(job)), Whose::Stranger);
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
    auto &jobs = queue.jobs[static_cast<std::size_t>(whose)];
    // Jobs no one waits for any more make room before a thread is free to find them.
    const bool bounded = whose != Whose::Daemon;
    if (bounded && jobs.size() >= queue.limit) {
      for (auto it = jobs.begin(); it != jobs.end();) {
        if ((*it)->drop(false)) {
          given_up.push_back(std::move(*it));
          it = jobs.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (bounded && jobs.size() >= queue.limit) {
      return false;
    }
    jobs.push_back(std::move(job));
  }
  // Every thread, as the one woken might be one that takes no stranger's job.
  queue.wake.notify_all();
  return true;
}

std::optional<std::pair<std::unique_ptr<RequestPool::Job>, Whose>> RequestPool::Queue::next_job() {
  for (const auto whose : {Whose::Daemon, Whose::Owner, Whose::Stranger}) {
    auto &queued = jobs[static_cast<std::size_t>(whose)];
    if (queued.empty() || (whose == Whose::Stranger && strangers_running >= strangers_at_most)) {
      continue;
    }
    auto job = std::move(queued.front());
    queued.pop_front();
    return std::pair(std::move(job), whose);
  }
  return std::nullopt;
}

void RequestPool::serve(const std::shared_ptr<Queue> &queue) {
  while (true) {
    std::optional<std::pair<std::unique_ptr<Job>, Whose>> next;
    {
      std::unique_lock lock(queue->mutex);
      queue->wake.wait(lock, [&queue, &next] {
        if (!queue->stopping) {
          next = queue->next_job();
        }
        return queue->stopping || next;
      });
      if (queue->stopping) {
        return;
      }
      if (next->second == Whose::Stranger) {
        ++queue->strangers_running;
      }
    }
    next->first->run();
    if (next->second == Whose::Stranger) {
      {
        std::lock_guard lock(queue->mutex);
        --queue->strangers_running;
      }
      // A stranger's job queued meanwhile may take this thread now.
      queue->wake.notify_one();
    }
  }
}

} // namespace platform

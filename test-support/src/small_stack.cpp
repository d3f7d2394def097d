/*
 * Runs a body on a pthread created with the given stack size, joins it, and carries any exception
 * back to the caller through a Job.
 */
#include "test_support/small_stack.hpp"

#include <exception>
#include <system_error>

#include <pthread.h>

namespace test_support {
namespace {

// Lives on the caller's stack, which outlives the thread because the caller joins before it reads
// `thrown`.
struct Job {
  const std::function<void()> *body;
  std::exception_ptr thrown;
};

void *run_job(void *arg) {
  auto *job = static_cast<Job *>(arg);
  try {
    (*job->body)();
  } catch (...) {
    job->thrown = std::current_exception();
  }
  return nullptr;
}

} // namespace

void on_small_stack(const std::function<void()> &body, std::size_t bytes) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  // Fails with a nonzero code, for example for a size below the system's minimum stack.
  if (const int rc = ::pthread_attr_setstacksize(&attr, bytes); rc != 0) {
    ::pthread_attr_destroy(&attr);
    throw std::system_error(rc, std::generic_category(), "stack size");
  }
  Job job{&body, nullptr};
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, run_job, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "thread");
  }
  ::pthread_join(thread, nullptr);
  if (job.thrown) {
    std::rethrow_exception(job.thrown);
  }
}

} // namespace test_support

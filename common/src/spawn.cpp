/*
 * Logs why a spawned task ended with an exception, under the task's log target; a task that ends
 * normally logs nothing.
 */
#include "common/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.hpp"

namespace common::detail {

void log_task_end(const TaskName &task, const std::exception_ptr &thrown) {
  if (!thrown) {
    return;
  }
  auto log = logger(task.log_target);
  try {
    // Rethrowing is the only way to inspect the stored exception's type.
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error &e) {
    // A cancelled task was stopped on purpose: no failure to report.
    if (e.code() != boost::asio::error::operation_aborted) {
      log->error("task {} failed: {}", task.name, e.what());
    }
  } catch (const std::exception &e) {
    log->error("task {} failed: {}", task.name, e.what());
  } catch (...) {
    log->error("task {} failed: unknown exception", task.name);
  }
}

} // namespace common::detail

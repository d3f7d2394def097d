#include "common/thread_name.hpp"

#include <pthread.h>

namespace common {

void name_this_thread(const char *name) {
  // A name of 16 characters or more is refused whole: keep the first 15.
  char kept[16] = {};
  for (unsigned i = 0; i < sizeof(kept) - 1 && name[i] != '\0'; ++i) {
    kept[i] = name[i];
  }
  (void)pthread_setname_np(pthread_self(), kept);
}

} // namespace common

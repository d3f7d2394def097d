/*
 * Returns freed heap memory to the system through malloc_trim.
 */
#include "common/free_memory.hpp"

#include <malloc.h>

namespace common {

void release_free_memory() { (void)::malloc_trim(0); }

} // namespace common

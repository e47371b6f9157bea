/*
 * Counts the CPUs the calling thread may run on, taking 1 when the query fails.
 */
#include <sched.h>

#include "process_helpers.h"

unsigned usable_cpus() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0)
    return 1;
  int count = CPU_COUNT(&usable);
  return count < 1 ? 1 : static_cast<unsigned>(count);
}

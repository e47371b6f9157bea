/* Preloaded into the program to make it take the machine for another one:
 * with CPUS_SEEN=n, sched_getaffinity reports CPUs 0 to n-1, and only them,
 * as those the process may run on, whatever the set really is.  So that
 * the bound on the default number of workers shows on a machine of fewer
 * CPUs than the bound.  Without CPUS_SEEN the call is left alone. */

#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/types.h>

#define PRELOAD_NAME "preload_cpus"
#include "preload_support.h"

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  int (*next)(pid_t, size_t, cpu_set_t *) =
      (int (*)(pid_t, size_t, cpu_set_t *))next_symbol("sched_getaffinity");
  const char *seen = setting("CPUS_SEEN");
  if (seen == NULL) return next(pid, size, set);
  unsigned long count = strtoul(seen, NULL, 10);
  if (count == 0 || count > 8 * size) {
    errno = EINVAL;
    give_up("cannot report as many CPUs as", seen);
  }
  CPU_ZERO_S(size, set);
  for (unsigned long cpu = 0; cpu < count; cpu++) CPU_SET_S(cpu, size, set);
  return 0;
}

#ifndef QUORBIN_EXIT_STATUS_H
#define QUORBIN_EXIT_STATUS_H

// The statuses of the fsck family, which front ends combine with OR.
enum {
  EXIT_OK = 0,
  EXIT_FLUSH_FAILED = 1,
  EXIT_ERRORS_LEFT = 4,
  EXIT_OPERATIONAL_ERROR = 8,
  EXIT_USAGE_ERROR = 16,
};

#endif

#include <cstdio>

#include "check_state.h"
#include "exit_status.h"
#include "nls.h"
#include "walk.h"
#include "walk_messages.h"

// No node's data lies before the end of the superblock record: at 0 it
// would be the superblock itself, and ahead of a superblock at 512 the
// checksum does not cover it, so nothing there is to be trusted.  The
// root's empty path while only testing shows as "/", as in the listing.
void check_data_start(uint32_t start, const char *path) {
  uint32_t super_end = state.super_start + SUPER_SIZE;
  if (start < super_end)
    walk_errx(EXIT_ERRORS_LEFT, _("data begins before the end of the superblock (%lu < %lu): %s"),
              static_cast<unsigned long>(start), static_cast<unsigned long>(super_end),
              shown_name(stderr, path[0] == '\0' ? "/" : path));
}

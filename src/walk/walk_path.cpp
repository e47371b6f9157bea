#include <cstdint>
#include <cstdlib>

#include "check_state.h"
#include "process_helpers.h"
#include "walk.h"

// The entry lists of the directories on the current walk path, one bit per
// 4-byte position of the filesystem, so that telling a loop costs one bit
// whatever the depth.  A list that starts past the filesystem's end fails
// at its first entry, before it has any child to lead back to it: only the
// lists below that end need a bit.
static unsigned char *lists_on_path;
static uint32_t tracked_end;

void prepare_walk_path() {
  tracked_end = filesystem_end();
  lists_on_path = static_cast<unsigned char *>(checked_alloc_zeroed(tracked_end / 32 + 1));
}

void free_walk_path() {
  free(lists_on_path);
  lists_on_path = nullptr;
}

bool enter_entry_list(uint32_t entry) {
  if (entry >= tracked_end)
    return true;
  uint32_t position = entry / 4;
  unsigned char bit = static_cast<unsigned char>(1u << (position % 8));
  if (lists_on_path[position / 8] & bit)
    return false;
  lists_on_path[position / 8] |= bit;
  return true;
}

void leave_entry_list(uint32_t entry) {
  if (entry < tracked_end)
    lists_on_path[entry / 32] &= static_cast<unsigned char>(~(1u << (entry / 4 % 8)));
}

#include "check_state.h"

check_state state = [] {
  check_state initial{};
  initial.image_fd = -1;
  initial.extract_dir = "";
  initial.dir_data_start = UINT32_MAX;  // nothing seen yet
  initial.file_data_start = UINT32_MAX;
  // A window for a 4096-byte block, replaced before any read.
  initial.window_size = 8192;
  initial.window_shift = 13;
  initial.window_mask = 8191;
  initial.window_index = UINT32_MAX;
  return initial;
}();

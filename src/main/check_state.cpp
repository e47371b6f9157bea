/*
 * Gives the state shared by parsing, checks and walk its starting values.
 */
#include "check_state.h"

check_state state = [] {
  check_state initial{};
  initial.image_fd = -1;
  initial.extract_dir = "";
  initial.dir_data_start = UINT32_MAX;  // nothing seen yet
  initial.file_data_start = UINT32_MAX;
  return initial;
}();

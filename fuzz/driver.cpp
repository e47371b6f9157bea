// The fuzz driver: one input, one run of the checker's real entry, linked
// in (as vorndel_main) so that the fuzzer sees the coverage of the whole
// program.  Under AFL++ the fork server starts a fresh process per input,
// so the checker's global state and its exit() on every error are fine.
//
//   vorndel_fuzz_fixcrc [--extract-dir] INPUT
//   vorndel_fuzz_raw    [--extract-dir] INPUT
//
// The input is written to a fresh temporary folder and checked there with
// --extract (only testing), or with --extract-dir extracted into a new
// directory in that folder; the folder is removed when the run ends.
// VORNDEL_FUZZ_FOLDER, when set, names that folder instead of a new one.
// Bytes of the superblock's `reserved` field choose -b and -v (see
// fuzz_input.h).  FIX_CRC builds the driver that first repairs the stored
// size and CRC, so that mutations reach the walk.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver_files.h"
#include "fuzz_input.h"

#ifndef FIX_CRC
#define FIX_CRC 0
#endif

int vorndel_main(int argc, char **argv);

namespace {

char folder[4096];

// Runs after the checker's own exit handler (handlers run in reverse order
// of registration), so the flush check still sees the checker's streams.
void remove_folder() { remove_tree(AT_FDCWD, folder); }

[[noreturn]] void usage(const char *self) {
  fprintf(stderr, "usage: %s [--extract-dir] INPUT\n", self);
  exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  bool extract_into_directory = false;
  const char *input = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--extract-dir") == 0)
      extract_into_directory = true;
    else if (input == nullptr)
      input = argv[i];
    else
      usage(argv[0]);
  }
  if (input == nullptr) usage(argv[0]);

  unsigned char *bytes;
  size_t length;
  if (!read_input(input, &bytes, &length)) {
    perror(input);
    return 2;
  }
  if (FIX_CRC) image_writer::fix_crc(bytes, length);

  if (!make_run_folder(folder, sizeof folder)) return 2;
  atexit(remove_folder);
  static char image[4200], out[4200], extract[4300], block[16];
  snprintf(image, sizeof image, "%s/image", folder);
  snprintf(out, sizeof out, "%s/out", folder);
  if (!write_all(image, bytes, length)) {
    perror(image);
    return 2;
  }

  static char name[] = "vorndel", dash_b[] = "-b", dash_v[] = "-v", dash_vv[] = "-vv";
  char *args[8];
  int count = 0;
  args[count++] = name;
  if (uint32_t size = fuzz_input::block_size_of(bytes, length)) {
    snprintf(block, sizeof block, "%u", static_cast<unsigned>(size));
    args[count++] = dash_b;
    args[count++] = block;
  }
  switch (fuzz_input::verbosity_of(bytes, length)) {
  case 1:
    args[count++] = dash_v;
    break;
  case 2:
    args[count++] = dash_vv;
    break;
  }
  snprintf(extract, sizeof extract, "--extract%s%s", extract_into_directory ? "=" : "",
           extract_into_directory ? out : "");
  args[count++] = extract;
  args[count++] = image;
  args[count] = nullptr;

  // The checker names itself in its messages as the installed program does.
  program_invocation_short_name = name;
  program_invocation_name = name;
  return vorndel_main(count, args);
}

/*
 * Turns the command line into the shared state that the image checks and the walk read later. The
 * option loop records its choices there, and help, version and usage errors end the process from
 * inside it. What remains must be exactly one operand, the image path. The block size is checked
 * in two steps: its syntax and 32-bit range as the option is met, its fitness for the walk once
 * the whole line is read.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <getopt.h>

#include "check_state.h"
#include "command_line.h"
#include "exit_status.h"
#include "nls.h"
#include "walk.h"

// clang-format off
static const struct option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"blocksize", required_argument, nullptr, 'b'},
    {"extract", optional_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

[[noreturn]] static void block_size_failure(const char *message, const char *text,
                                            bool with_errno) {
  // err appends the text of errno, so a caller passing true must have it set, as the ERANGE
  // branches do.
  if (with_errno)
    err(EXIT_USAGE_ERROR, "%s: '%s'", message, text);
  errx(EXIT_USAGE_ERROR, "%s: '%s'", message, text);
}

uint32_t parse_block_size(const char *text) {
  const char *message = _("invalid blocksize argument");
  errno = 0;
  if (*text == '\0')  // NOLINT(clang-analyzer-core.NullDereference): getopt gives the argument
    block_size_failure(message, text, false);
  // The signed conversion only catches a minus sign, which the unsigned
  // one would silently negate.
  if (strtoimax(text, nullptr, 10) < 0) {
    errno = ERANGE;
    block_size_failure(message, text, true);
  }
  // A value above INTMAX_MAX makes the signed conversion set ERANGE; cleared here, errno speaks
  // for the unsigned conversion alone.
  errno = 0;
  char *end = nullptr;
  uintmax_t value = strtoumax(text, &end, 10);
  if (errno == ERANGE)
    block_size_failure(message, text, true);
  // The whole text must be digits to its end: "12k" stops at the k, and "k" converts nothing,
  // leaving end at text.
  if (errno != 0 || end == text || *end != '\0')
    block_size_failure(message, text, false);
  // 4294967295 still passes; 4294967296 converts without an error of its own, so ERANGE is set by
  // hand for the message.
  if (value > UINT32_MAX) {
    errno = ERANGE;
    block_size_failure(message, text, true);
  }
  return static_cast<uint32_t>(value);
}

[[noreturn]] void print_help() {
  fputs(_("\nUsage:\n"), stdout);
  printf(_(" %s [options] <file>\n"), program_invocation_short_name);
  fputs("\n", stdout);
  fputs(_("Check and repair a compressed ROM filesystem.\n"), stdout);
  fputs(_("\nOptions:\n"), stdout);
  fputs(_(" -a                       for compatibility only, ignored\n"), stdout);
  fputs(_(" -v, --verbose            be more verbose\n"), stdout);
  fputs(_(" -y                       for compatibility only, ignored\n"), stdout);
  fputs(_(" -b, --blocksize <size>   use this blocksize, defaults to page size\n"), stdout);
  fputs(_("     --extract[=<dir>]    test uncompression, optionally extract into <dir>\n"), stdout);
  fputs("\n", stdout);
  printf("%-26s%s\n%-26s%s\n", " -h, --help", _("display this help"), " -V, --version",
         _("display version"));
  printf(_("\nFor more details see %s.\n"), "vorndel(8)");
  // Leaving through exit runs the flush registered in main, so help that could not be written does
  // not end in success.
  exit(EXIT_OK);
}

[[noreturn]] void print_version() {
  printf(_("%s from %s\n"), program_invocation_short_name, PACKAGE_STRING);
  exit(EXIT_OK);
}

[[noreturn]] static void usage_failure() {
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_invocation_short_name);
  exit(EXIT_USAGE_ERROR);
}

// A block size the walk cannot serve is refused before the image is even
// opened, rather than read wrong bytes later.
static void check_walk_block_size() {
  uint32_t size = state.block_size;
  // An explicit "-b 0" also passes here.
  if (size == 0)
    return;
  if (!block_size_is_supported(size))
    errx(EXIT_USAGE_ERROR,
         _("unsupported block size %u: must be a power of two from 128 to 536870912"),
         static_cast<unsigned>(size));
}

void parse_command_line(int argc, char **argv) {
  int option;
  while ((option = getopt_long(argc, argv, "ayvVhb:", long_options, nullptr)) != -1) {
    switch (option) {
    case 'a':
    case 'y':
      break;
    case 'v':
      state.verbose++;
      break;
    case 'b':
      state.block_size = parse_block_size(optarg);
      break;
    case 'x':
      state.extract_requested = true;
      // The argument is optional, so getopt_long takes it only as "--extract=dir"; in "--extract
      // dir image" dir becomes a second operand and the usage is refused.
      if (optarg != nullptr)
        state.extract_dir = optarg;
      break;
    case 'h':
      print_help();
    case 'V':
      print_version();
    default:
      usage_failure();
    }
  }
  if (argc - optind != 1) {
    warnx("%s", _("bad usage"));
    usage_failure();
  }
  // getopt_long has moved the operands behind the options, so optind names the image wherever it
  // stood.
  state.image_path = argv[optind];
  if (state.extract_requested)
    check_walk_block_size();
}

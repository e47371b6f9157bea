/*
 * Finds the superblock at the image's start or, failing that, at SECOND_SUPER_START, and checks
 * the fields that later phases rely on. Each attempt overwrites state.super, whose magic gives the
 * byte order. The record is converted to host order before its flags, size and file count are
 * judged. Damage ends the run through damage_errx, unsupported flags and failed reads with
 * EXIT_OPERATIONAL_ERROR.
 */
#include <cstdio>
#include <err.h>
#include <unistd.h>

#include "check_state.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"

// The length was measured first, so a short read means the image shrank
// meanwhile: its status tells, and there is no system error to show.
static void read_super_at(uint32_t start) {
  ssize_t got = read_image_at(state.image_fd, start, &state.super, SUPER_SIZE);
  if (got < 0)
    err(EXIT_OPERATIONAL_ERROR, _("cannot read %s"), state.image_path_shown);
  if (static_cast<size_t>(got) < SUPER_SIZE) {
    check_image_unchanged();
    errx(EXIT_OPERATIONAL_ERROR, _("cannot read %s"), state.image_path_shown);
  }
}

static bool magic_found() {
  return state.super.magic == IMAGE_MAGIC || state.super.magic == IMAGE_MAGIC_SWAPPED;
}

void locate_superblock(uint32_t image_length) {
  if (image_length < SUPER_SIZE)
    damage_errx("%s", _("file length too short"));
  read_super_at(0);
  state.super_start = 0;
  if (!magic_found()) {
    if (image_length < SECOND_SUPER_START + SUPER_SIZE)
      damage_errx("%s", _("superblock magic not found"));
    read_super_at(SECOND_SUPER_START);
    state.super_start = SECOND_SUPER_START;
    if (!magic_found())
      damage_errx("%s", _("superblock magic not found"));
  }
  // Taken from the magic as stored, so it must come before the conversion; the walk converts its
  // nodes by the same flag.
  state.big_endian = state.super.magic == IMAGE_MAGIC_SWAPPED;
  if (state.verbose > 0)
    printf(_("cramfs endianness is %s\n"), state.big_endian ? _("big") : _("little"));
  if (state.big_endian)
    super_to_host(&state.super);

  const cramfs_super &super = state.super;
  if (super.flags & ~SUPPORTED_FLAGS_MASK)
    errx(EXIT_OPERATIONAL_ERROR, "%s", _("unsupported filesystem features"));
  // The size counts from the image's first byte, so a superblock at the second place raises the
  // minimum by SECOND_SUPER_START.
  if (super.size < state.super_start + SUPER_SIZE)
    damage_errx(_("superblock size (%d) too small"), static_cast<int>(super.size));
  if (super.flags & FLAG_LAYOUT_V2) {
    if (super.file_count == 0)
      damage_errx("%s", _("zero file count"));
    if (image_length < super.size)
      damage_errx("%s", _("file length too short"));
    if (image_length > super.size)
      warnx("%s", _("file extends past end of filesystem"));
  } else {
    warnx("%s", _("old cramfs format"));
  }
}

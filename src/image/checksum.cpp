#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>
#ifdef QUORBIN_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "check_state.h"
#include "exit_status.h"
#include "image_checks.h"
#include "nls.h"
#include "process_helpers.h"

constexpr size_t CHUNK_SIZE = 4096;

// zlib's crc32 takes a 32-bit length: feed a long range in pieces.
// libdeflate's computes the same CRC-32, several times faster.
static uint32_t crc_over(uint32_t crc, const unsigned char *bytes, size_t length) {
#ifdef QUORBIN_LIBDEFLATE
  return libdeflate_crc32(crc, bytes, length);
#else
  while (length > 0) {
    uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    crc = static_cast<uint32_t>(crc32(crc, bytes, piece));
    bytes += piece;
    length -= piece;
  }
  return crc;
#endif
}

// The checksum field counts as zero; it is cleared in a private copy only,
// so the image itself is never written.
static uint32_t crc_of_mapping(unsigned char *mapping) {
  memset(mapping + state.super_start + CRC_FIELD_OFFSET, 0, 4);
  uint32_t crc = crc_over(static_cast<uint32_t>(crc32(0, nullptr, 0)), mapping + state.super_start,
                          state.super.size - state.super_start);
  munmap(mapping, state.super.size);
  return crc;
}

// The file is mapped one slice at a time, each slice a mapping of its own:
// through one mapping of the whole image every page summed would stay
// counted in the process's memory, and a page cache of large folios maps a
// whole folio at the first touch of any of its pages.  Each slice's pages
// are taken in with one call rather than a fault apiece.
constexpr size_t SLICE_SIZE = size_t(1) << 18;

// A mapped page whose bytes are gone (the file was truncated, the device
// made smaller) raises SIGBUS when it is touched.  While the slices are
// summed that signal is taken back to the start of the sum and reported as
// a changed image; before and after, it keeps its usual meaning.
static sigjmp_buf page_vanished;
static struct sigaction usual_sigbus;

static void on_vanished_page(int) { siglongjmp(page_vanished, 1); }

static bool sum_mapped_slices(uint32_t *crc) {
  uint32_t running = static_cast<uint32_t>(crc32(0, nullptr, 0));
  size_t size = state.super.size;
  for (size_t at = 0; at < size; at += SLICE_SIZE) {
    size_t length = size - at < SLICE_SIZE ? size - at : SLICE_SIZE;
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, state.image_fd,
                         static_cast<off_t>(at));
    // A refused slice, even after others, leaves the sum to the next way.
    if (mapping == MAP_FAILED)
      return false;
    auto *bytes = static_cast<unsigned char *>(mapping);
    // Only a hint: where it is not supported the pages fault in as read.
    madvise(mapping, length, MADV_POPULATE_READ);
    size_t from = 0;
    // The superblock, and so the checksum field, lies in the first slice.
    if (at == 0) {
      memset(bytes + state.super_start + CRC_FIELD_OFFSET, 0, 4);
      from = state.super_start;
    }
    running = crc_over(running, bytes + from, length - from);
    munmap(mapping, length);
  }
  *crc = running;
  return true;
}

bool crc_by_file_mapping(uint32_t *crc) {
  if (sigsetjmp(page_vanished, 1) != 0) {
    sigaction(SIGBUS, &usual_sigbus, nullptr);
    image_changed();
  }
  struct sigaction on_fault = {};
  on_fault.sa_handler = on_vanished_page;
  sigemptyset(&on_fault.sa_mask);
  sigaction(SIGBUS, &on_fault, &usual_sigbus);
  // A fault's SIGBUS that the parent left blocked kills the process
  // whatever the handler: it is let through for the sum alone.  The jump
  // back gives the mask saved above back as well.
  sigset_t bus, usual_mask;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_UNBLOCK, &bus, &usual_mask);
  bool summed = sum_mapped_slices(crc);
  pthread_sigmask(SIG_SETMASK, &usual_mask, nullptr);
  sigaction(SIGBUS, &usual_sigbus, nullptr);
  return summed;
}

bool crc_by_anonymous_mapping(uint32_t *crc) {
  void *mapping =
      mmap(nullptr, state.super.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return false;
  // One read returns at most about 2 GiB, and may return less at any time:
  // the reader goes on until all is in or the file ends.
  auto *bytes = static_cast<unsigned char *>(mapping);
  ssize_t got = read_image_at(state.image_fd, 0, bytes, state.super.size);
  if (got < 0)
    err(EXIT_OPERATIONAL_ERROR, _("cannot read %s"), state.image_path_shown);
  // The image was measured at least `size` long: fewer bytes mean that it
  // shrank meanwhile, which its status tells.
  if (static_cast<size_t>(got) != state.super.size) {
    check_image_unchanged();
    errx(EXIT_OPERATIONAL_ERROR, _("failed to read %u bytes from file %s"),
         static_cast<unsigned>(state.super.size), state.image_path_shown);
  }
  *crc = crc_of_mapping(bytes);
  return true;
}

void crc_by_chunks(uint32_t *crc) {
  auto *buffer = static_cast<unsigned char *>(checked_alloc(CHUNK_SIZE));
  uint32_t covered = state.super.size - state.super_start;
  uint32_t taken = 0;
  uint32_t running = static_cast<uint32_t>(crc32(0, nullptr, 0));
  while (taken < covered) {
    uint32_t want = covered - taken < CHUNK_SIZE ? covered - taken : CHUNK_SIZE;
    ssize_t got = read_image_at(state.image_fd, uint64_t(state.super_start) + taken, buffer, want);
    if (got < 0)
      err(EXIT_OPERATIONAL_ERROR, _("cannot read %s"), state.image_path_shown);
    if (got == 0)
      break;
    // The first chunk begins with the superblock and holds all of it.
    if (taken == 0)
      memset(buffer + CRC_FIELD_OFFSET, 0, 4);
    running = crc_over(running, buffer, static_cast<size_t>(got));
    taken += static_cast<uint32_t>(got);
  }
  free(buffer);
  *crc = running;
}

static void compare_crc(uint32_t crc) {
  if (crc != state.super.crc)
    damage_errx("%s", _("crc error"));
}

void verify_image_crc() {
  if (!(state.super.flags & FLAG_LAYOUT_V2)) {
    warnx("%s", _("unable to test CRC: old cramfs format"));
    return;
  }
  uint32_t crc;
  if (!crc_by_file_mapping(&crc) && !crc_by_anonymous_mapping(&crc))
    crc_by_chunks(&crc);
  compare_crc(crc);
}

// Beside a test, and before an extraction, the image is read through
// buffers of its own rather than mapped slice by slice: each slice's
// mapping and unmapping holds the process's memory map and interrupts
// every CPU that the other threads run on, which slowed a test by a tenth.
// A read that fails or comes short leaves the sum to the usual ways, with
// their results and messages.
constexpr size_t READ_SUM_BYTES = size_t(1) << 18;

// One stretch of the covered range, summed on its own: its CRC-32 and
// whether all of it was read.
struct sum_part {
  size_t from;
  size_t to;
  uint32_t crc;
  bool whole;
};

static void sum_part_by_reading(sum_part *part) {
  part->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  part->whole = false;
  void *mapping =
      mmap(nullptr, READ_SUM_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return;
  auto *buffer = static_cast<unsigned char *>(mapping);
  size_t field = state.super_start + CRC_FIELD_OFFSET;
  part->whole = true;
  for (size_t at = part->from; at < part->to; at += READ_SUM_BYTES) {
    size_t length = part->to - at < READ_SUM_BYTES ? part->to - at : READ_SUM_BYTES;
    if (read_image_at(state.image_fd, at, buffer, length) != static_cast<ssize_t>(length)) {
      part->whole = false;
      break;
    }
    // The first part begins with the superblock and so holds the field.
    if (at <= field && field + 4 <= at + length)
      memset(buffer + (field - at), 0, 4);
    part->crc = crc_over(part->crc, buffer, length);
  }
  munmap(mapping, READ_SUM_BYTES);
}

static void *sum_part_beside(void *part) {
  sum_part_by_reading(static_cast<sum_part *>(part));
  return nullptr;
}

// The image is summed in as many parts side by side as there are CPUs
// for, SUM_PARTS at most, each of SMALLEST_PART bytes at least, and the
// parts' CRCs combined.  A part whose thread cannot be made is summed by
// the calling thread.  Beside a test too: one thread summing alone took
// as long as the test's workers inflating every block (the sum with
// zlib's CRC-32 is nine tenths of a test's time on 15 CPUs), and in parts
// a test took 0.88 of the time with zlib's CRC-32, 0.95 with libdeflate's,
// and as long on two and four CPUs.
constexpr unsigned SUM_PARTS = 4;
constexpr size_t SMALLEST_PART = size_t(4) << 20;
constexpr size_t SUM_PART_STACK_SIZE = size_t(64) << 10;

static unsigned sum_parts() {
  unsigned parts = usable_cpus();
  size_t covered = state.super.size - state.super_start;
  if (parts > covered / SMALLEST_PART)
    parts = static_cast<unsigned>(covered / SMALLEST_PART);
  return parts > SUM_PARTS ? SUM_PARTS : parts < 1 ? 1 : parts;
}

static bool crc_by_reading(uint32_t *crc) {
  unsigned parts = sum_parts();
  size_t covered = state.super.size - state.super_start;
  sum_part part[SUM_PARTS];
  pthread_t thread[SUM_PARTS];
  bool beside[SUM_PARTS] = {};
  pthread_attr_t attributes;
  bool made = parts > 1 && pthread_attr_init(&attributes) == 0;
  bool ready = made && pthread_attr_setstacksize(&attributes, SUM_PART_STACK_SIZE) == 0;
  for (unsigned i = 0; i < parts; i++) {
    part[i].from = state.super_start + covered / parts * i;
    part[i].to = i + 1 == parts ? state.super.size : part[i].from + covered / parts;
    if (i != 0 && ready)
      beside[i] = pthread_create(&thread[i], &attributes, sum_part_beside, &part[i]) == 0;
  }
  if (made)
    pthread_attr_destroy(&attributes);
  bool whole = true;
  uint32_t running = 0;
  for (unsigned i = 0; i < parts; i++) {
    if (beside[i])
      pthread_join(thread[i], nullptr);
    else
      sum_part_by_reading(&part[i]);
    whole = whole && part[i].whole;
    running = i == 0 ? part[0].crc
                     : static_cast<uint32_t>(crc32_combine(
                           running, part[i].crc, static_cast<z_off_t>(part[i].to - part[i].from)));
  }
  *crc = running;
  return whole;
}

// The thread summing beside the walk, joined once by whichever of the walk
// and the main thread asks first.
static pthread_t summer;
static bool summing;
static std::atomic<bool> summed{true};
static pthread_mutex_t summer_lock = PTHREAD_MUTEX_INITIALIZER;
constexpr size_t SUMMER_STACK_SIZE = size_t(256) << 10;

void verify_image_crc_in_parts() {
  uint32_t crc;
  if ((state.super.flags & FLAG_LAYOUT_V2) && crc_by_reading(&crc))
    compare_crc(crc);
  else
    verify_image_crc();
}

static void *sum_beside(void *) {
  verify_image_crc_in_parts();
  return nullptr;
}

static bool address_space_limited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

void start_image_crc() {
  pthread_attr_t attributes;
  if (!address_space_limited() && pthread_attr_init(&attributes) == 0) {
    summing = pthread_attr_setstacksize(&attributes, SUMMER_STACK_SIZE) == 0 &&
              pthread_create(&summer, &attributes, sum_beside, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (summing)
    summed.store(false);
  else
    verify_image_crc();
}

void await_image_crc() {
  if (summed.load())
    return;
  pthread_mutex_lock(&summer_lock);
  if (!summed.load()) {
    pthread_join(summer, nullptr);
    summed.store(true);
  }
  pthread_mutex_unlock(&summer_lock);
}

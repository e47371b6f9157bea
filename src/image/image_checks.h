#ifndef QUORBIN_IMAGE_CHECKS_H
#define QUORBIN_IMAGE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The image-level phases, run before any node is read.

// Reads up to `length` bytes of the image open on `fd` from `offset` on,
// continuing short reads and interrupted calls: the count is short only at
// the end of the image.  -1 with errno when a read fails.
ssize_t read_image_at(int fd, uint64_t offset, void *buffer, size_t length);

uint64_t block_device_size(int fd, const char *path);
uint64_t probe_device_size(int fd);
bool offset_is_readable(int fd, uint64_t offset);

void locate_superblock(uint32_t image_length);

void verify_image_crc();
// The checksum summed in parts side by side where the image can be read
// so, else as verify_image_crc sums it: before an extraction, and on the
// thread beside a test.
void verify_image_crc_in_parts();
// A run that only tests may sum the checksum on a thread of its own,
// beside the walk: start_image_crc starts it, or sums at once where it
// cannot run beside (no thread, or address space limited, where its
// mappings would take what the walk may need).  await_image_crc returns
// once the checksum is found sound; every output of the walk waits for it
// first, so that a bad checksum is still the first word, and a fault ends
// the run from the summing thread.
void start_image_crc();
void await_image_crc();

// The three ways of the checksum, each false when its resource is refused;
// on success *crc holds the CRC-32 of the covered range.
bool crc_by_file_mapping(uint32_t *crc);
bool crc_by_anonymous_mapping(uint32_t *crc);
void crc_by_chunks(uint32_t *crc);

// The image must stay the same from its opening to the verdict: its status
// is noted right after the open and compared before a clean end; any sign
// that it changed on the way ends the run through image_changed.
void note_image_status(const struct stat &status, uint64_t length);
void check_image_unchanged();
[[noreturn]] void image_changed();
// Damage is the image's only while the image is the one opened: each
// report of it (status 4) first makes sure the image has not moved.
[[noreturn]] void damage_errx(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif

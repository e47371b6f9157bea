#ifndef QUORBIN_IMAGE_FORMAT_H
#define QUORBIN_IMAGE_FORMAT_H

#include <cstdint>

// A cramfs image is stored wholly little-endian or wholly big-endian; the
// superblock's magic tells which.  Every position stored in the image counts
// from byte 0 of the image, also when the superblock lies at byte 512.

constexpr uint32_t IMAGE_MAGIC = 0x28CD3D45;
constexpr uint32_t IMAGE_MAGIC_SWAPPED = 0x453DCD28;
constexpr uint32_t FLAG_LAYOUT_V2 = 0x00000001;
// Holes may be present: the image maker sets it when asked to store
// all-zero blocks as holes.  A hole is a block that stores no bytes, its
// pointer equal to where it starts; the walk reads one as zeros in every
// image, so the flag asks for nothing more.
constexpr uint32_t FLAG_HOLES = 0x00000100;
// The low byte is accepted and not interpreted; of the bits above it only
// FLAG_HOLES is known, and an image with any other asks for features that
// a reader without them would misread.
constexpr uint32_t SUPPORTED_FLAGS_MASK = 0x000000FF | FLAG_HOLES;

constexpr uint32_t SUPER_SIZE = 76;
constexpr uint32_t NODE_SIZE = 12;
constexpr uint32_t SECOND_SUPER_START = 512;

// The node record in host form.  With the members allocated from the low
// bits, as on every little-endian ABI we build for, this is bit for bit the
// little-endian stored layout, which node_to_host copies as it stands.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the stored little-endian records are read as host records");
struct cramfs_node {
  uint32_t mode : 16, uid : 16;
  uint32_t size : 24, gid : 8;
  uint32_t name_length : 6, offset : 26;
};
static_assert(sizeof(cramfs_node) == NODE_SIZE, "node record must be 12 bytes");

struct cramfs_super {
  uint32_t magic;
  uint32_t size;
  uint32_t flags;
  uint32_t reserved;
  unsigned char signature[16];
  uint32_t crc;
  uint32_t serial;
  uint32_t block_count;
  uint32_t file_count;
  unsigned char volume_name[16];
  unsigned char root[NODE_SIZE];  // stored form; node_to_host converts it
};
static_assert(sizeof(cramfs_super) == SUPER_SIZE, "superblock must be 76 bytes");

constexpr uint32_t CRC_FIELD_OFFSET = 32;

// A name takes name_length (6 bits) times four bytes, NUL-padded.
constexpr uint32_t MAX_NAME_SIZE = 63 * 4;

uint32_t swap32(uint32_t word);
void super_to_host(cramfs_super *super);
void node_to_host(bool big_endian, const unsigned char *stored, cramfs_node *node);

// The file types of the node kinds, as POSIX numbers them.
constexpr uint32_t TYPE_MASK = 0xF000;
constexpr uint32_t TYPE_DIR = 0x4000;
constexpr uint32_t TYPE_REG = 0x8000;
constexpr uint32_t TYPE_LNK = 0xA000;
constexpr uint32_t TYPE_CHR = 0x2000;
constexpr uint32_t TYPE_BLK = 0x6000;
constexpr uint32_t TYPE_FIFO = 0x1000;
constexpr uint32_t TYPE_SOCK = 0xC000;

#endif

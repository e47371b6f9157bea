/*
 * Brings cramfs superblocks and nodes into host form: a superblock by swapping words in place, so
 * that a second call undoes the first, a node by a plain copy or by repacking its big-endian
 * bytes.
 */
#include <cstring>

#include "image_format.h"

uint32_t swap32(uint32_t word) { return __builtin_bswap32(word); }

void super_to_host(cramfs_super *super) {
  super->magic = swap32(super->magic);
  super->size = swap32(super->size);
  super->flags = swap32(super->flags);
  super->reserved = swap32(super->reserved);
  super->crc = swap32(super->crc);
  super->serial = swap32(super->serial);
  super->block_count = swap32(super->block_count);
  super->file_count = swap32(super->file_count);
}

void node_to_host(bool big_endian, const unsigned char *stored, cramfs_node *node) {
  if (!big_endian) {
    memcpy(node, stored, NODE_SIZE);
    return;
  }
  const unsigned char *s = stored;
  uint32_t mode = s[0] << 8 | s[1];
  uint32_t uid = s[2] << 8 | s[3];
  uint32_t size = s[4] << 16 | s[5] << 8 | s[6];
  uint32_t gid = s[7];
  // The name length is the top 6 bits, the offset the low 26: 0x04000013 gives 1 and 19. The cast
  // keeps the shift out of an int's sign bit.
  uint32_t last = uint32_t(s[8]) << 24 | s[9] << 16 | s[10] << 8 | s[11];
  node->mode = mode;
  node->uid = uid;
  node->size = size;
  node->gid = gid;
  node->name_length = last >> 26;
  node->offset = last & 0x03FFFFFF;
}

#ifndef QUORBIN_TESTS_IMAGE_WRITER_H
#define QUORBIN_TESTS_IMAGE_WRITER_H

// A small cramfs image writer for the tests, the fuzz seeds and the
// benchmark: it writes sound images from a declared tree and lets a test
// damage a written image on purpose.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace image_writer {

// One node of the declared tree.  `mode` carries the type bits (0040000
// directory, 0100000 file, 0120000 link, 0020000/0060000 devices, 0010000
// FIFO, 0140000 socket) and the twelve permission bits.
struct entry {
  std::string name;  // stored as is: may hold "/", ".", ".."
  uint16_t mode = 0;
  uint16_t uid = 0;
  uint8_t gid = 0;
  std::string data;             // file contents, or the link target
  uint32_t device = 0;          // 24-bit device number of a device node
  std::vector<entry> children;  // entries of a directory, in stored order
  unsigned name_units = 0;      // 4-byte units of the stored name; 0: just enough
};

entry directory(const std::string &name, std::vector<entry> children, uint16_t perm = 0755);
entry file(const std::string &name, const std::string &data, uint16_t perm = 0644);
entry symlink(const std::string &name, const std::string &target);
entry device(const std::string &name, bool block, uint32_t number, uint16_t perm = 0600);
entry fifo(const std::string &name, uint16_t perm = 0644);
entry socket(const std::string &name, uint16_t perm = 0755);

struct options {
  bool big_endian = false;
  bool pad512 = false;   // 512 bytes of padding, superblock at 512
  bool version2 = true;  // FLAG_LAYOUT_V2 set, file_count and CRC filled
  uint32_t block_size = 4096;
  bool holes = true;         // store all-zero blocks as holes
  bool share_data = false;   // files of equal contents share one copy of it
  int level = 6;             // zlib compression level
  uint32_t extra_flags = 0;  // more flag bits, ORed into `flags`
  uint32_t trailing = 0;     // bytes appended after `size`
};

// Where each node of a written image lies, by path ("" is the root,
// "/etc/motd" a nested file), so a test can find what to damage.
struct node_place {
  uint32_t record;                 // position of its stored 12-byte record
  uint32_t data;                   // byte offset of its data (offset x 4), 0 if none
  std::vector<uint32_t> pointers;  // positions of its block or link pointers
};

struct image {
  std::vector<uint8_t> bytes;
  options opts;
  uint32_t super_start = 0;
  std::map<std::string, node_place> nodes;
};

image write_image(const entry &root, const options &opts = options());

// The four forms a superblock can take, for tests that cover them all.
struct layout {
  bool big_endian;
  bool pad512;
  const char *name = "";  // a short name fit for a test's name: "little_at_512"
};
extern const layout all_layouts[4];
std::string describe(const layout &l);
// How GoogleTest prints a layout parameter: by its description, so that the
// names of the tests stay the same from build to build.
void PrintTo(const layout &l, std::ostream *os);
// `o` with the byte order and padding of `l`.
options options_for(const layout &l, options o = options());

// The fields a test can set; set_super keeps the CRC as stored unless told.
enum class super_field { magic, size, flags, reserved, crc, serial, block_count, file_count };
enum class node_field { mode, uid, size, gid, name_length, offset };

void set_super(image &img, super_field field, uint32_t value);
void set_node(image &img, const std::string &path, node_field field, uint32_t value);
uint32_t get32(const image &img, uint32_t pos);        // in the image's byte order
void put32(image &img, uint32_t pos, uint32_t value);  // in the image's byte order
void fix_crc(image &img);                              // recompute the stored CRC
uint32_t compute_crc(const image &img);                // what the CRC should be
void save(const image &img, const std::string &path);

// Where the checker finds the superblock of raw bytes: at 0 if the magic is
// there in either order, else at 512 if the bytes are long enough to hold
// one there.
struct superblock_place {
  bool found;
  uint32_t start;  // 0 or 512
  bool big_endian;
};
superblock_place find_superblock(const uint8_t *bytes, size_t length);

// The checksum fix-up of raw bytes, such as a fuzz input or a damaged copy
// of an image: makes the stored `size` at most `length` and the stored CRC
// that of the bytes from the superblock up to `size`, so that the damage
// passes the image-level checks and reaches the walk.  Does nothing when
// there is no superblock or its `size` is too small to cover it; applying
// it twice changes nothing more.
void fix_crc(uint8_t *bytes, size_t length);

// A node record in host form, for records a test stores where the writer
// made none: hand-made entry lists, or chains of directories far deeper than
// a declared tree can be built and torn down.
struct record {
  uint32_t mode = 0, uid = 0, size = 0, gid = 0, name_length = 0, offset = 0;
};

// The 12-byte record at `pos`, in the image's byte order; the image grows
// with zeros when the record lies past its end.
void put_record(image &img, uint32_t pos, const record &r);
record get_record(const image &img, uint32_t pos);

}  // namespace image_writer

#endif

/*
 * Builds a Compressed ROMFS image in memory from a tree of entries, then lets callers read and
 * patch its bytes. `write_image` hands the tree to a `writer`, which fixes the place of each
 * record first, appends file and link data behind them, and then goes back to fill in records,
 * names and superblock, whose contents depend on where the data landed. The resulting `image`
 * keeps the byte order, the superblock's start and each path's positions, and the patching helpers
 * rely on these. Patching leaves the checksum as it was, so `fix_crc` must run last where a
 * matching one is wanted.
 */
#include "image_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace image_writer {

namespace {

constexpr uint32_t MAGIC = 0x28CD3D45;
constexpr uint32_t SIZE_AT = 4;
constexpr uint32_t SUPER_BYTES = 76;
constexpr uint32_t RECORD_BYTES = 12;
// The root's record fills the last 12 bytes of the superblock: 64 + `RECORD_BYTES` =
// `SUPER_BYTES`.
constexpr uint32_t ROOT_RECORD_AT = 64;
constexpr uint32_t CRC_AT = 32;
constexpr uint32_t PADDING_BYTES = 512;
constexpr uint32_t MAX_SIZE = 0xFFFFFF;             // 24-bit size field
constexpr uint32_t MAX_DATA_POSITION = 0x0FFFFFFC;  // 26-bit offset in 4-byte units
constexpr unsigned MAX_NAME_UNITS = 63;             // 6-bit name length

constexpr uint32_t S_DIR = 0040000;
constexpr uint32_t S_REG = 0100000;
constexpr uint32_t S_LNK = 0120000;

// Works byte by byte, so the result doesn't depend on the host's byte order: 0x11223344 is stored
// as 11 22 33 44 in big-endian and as 44 33 22 11 in little-endian.
void store32(uint8_t *at, uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    at[i] = uint8_t(value >> shift);
  }
}

uint32_t load32(const uint8_t *at, bool big_endian) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int shift = big_endian ? 24 - 8 * i : 8 * i;
    // Widened before the shift, because a plain byte promotes to a signed int and 0x80 << 24 would
    // reach its sign bit.
    value |= uint32_t(at[i]) << shift;
  }
  return value;
}

// The little-endian record is three little-endian words with the fields
// packed from the low bits; the big-endian one keeps each field's bytes in
// big-endian order and packs name length and offset into the last word
// from the top, so the two are not simple byte swaps of each other.
void encode_record(uint8_t *at, const record &r, bool big_endian) {
  if (!big_endian) {
    // The fields are or-ed in unmasked, so callers must have checked their widths: a size of
    // 0x1000000 would set the lowest bit of `gid`.
    store32(at, r.mode | r.uid << 16, false);
    store32(at + 4, r.size | r.gid << 24, false);
    store32(at + 8, r.name_length | r.offset << 6, false);
    return;
  }
  at[0] = uint8_t(r.mode >> 8);
  at[1] = uint8_t(r.mode);
  at[2] = uint8_t(r.uid >> 8);
  at[3] = uint8_t(r.uid);
  at[4] = uint8_t(r.size >> 16);
  at[5] = uint8_t(r.size >> 8);
  at[6] = uint8_t(r.size);
  at[7] = uint8_t(r.gid);
  // With a name length of 2 and an offset of 19 this word is 0x08000013; the little-endian branch
  // makes 0x4C2 of the same pair.
  store32(at + 8, r.name_length << 26 | r.offset, true);
}

// Exact inverse of `encode_record` for fields within their widths; `set_node` depends on that to
// change one field and keep the others.
record decode_record(const uint8_t *at, bool big_endian) {
  record r;
  if (!big_endian) {
    uint32_t w0 = load32(at, false), w1 = load32(at + 4, false), w2 = load32(at + 8, false);
    r.mode = w0 & 0xFFFF;
    r.uid = w0 >> 16;
    r.size = w1 & 0xFFFFFF;
    r.gid = w1 >> 24;
    r.name_length = w2 & 0x3F;
    r.offset = w2 >> 6;
    return r;
  }
  r.mode = uint32_t(at[0]) << 8 | at[1];
  r.uid = uint32_t(at[2]) << 8 | at[3];
  r.size = uint32_t(at[4]) << 16 | uint32_t(at[5]) << 8 | at[6];
  r.gid = at[7];
  uint32_t w = load32(at + 8, true);
  r.name_length = w >> 26;
  r.offset = w & 0x03FFFFFF;
  return r;
}

// The CRC of the bytes from the superblock at `start` up to `end` (as far
// as `length` reaches), with the checksum field counted as zero.
uint32_t crc_of_covered(const uint8_t *bytes, size_t length, uint64_t start, uint64_t end) {
  if (end > length) end = length;
  const uint64_t field = start + CRC_AT;
  // zlib's way to ask for the starting value. An `end` at or before `start` adds nothing to it, so
  // the result is then 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  auto add = [&](uint64_t from, uint64_t to) {
    while (from < to) {
      // zlib takes the length as a `uInt`, so long ranges are fed in pieces of at most 1 GiB.
      uint64_t chunk = std::min<uint64_t>(to - from, 1u << 30);
      crc = crc32(crc, bytes + from, uInt(chunk));
      from += chunk;
    }
  };
  static const Bytef zeros[4] = {0, 0, 0, 0};
  // Three parts: the bytes before the field, zeros in its place, the bytes after it. For a
  // superblock at 0 that is 0 to 31, four zeros, then 36 onwards. If `end` falls inside the field,
  // just the zeros up to there count, e.g. two for `end` = 34.
  add(start, std::min(end, field));
  if (end > field) crc = crc32(crc, zeros, uInt(std::min<uint64_t>(end - field, 4)));
  if (end > field + 4) add(field + 4, end);
  return uint32_t(crc);
}

void fail(const std::string &what) { throw std::invalid_argument("image_writer: " + what); }

// Where a node's record goes and what it must hold once its data is placed.
struct pending {
  // Points into the caller's tree, which must stay alive and unchanged while the writer runs.
  const entry *node;
  std::string path;
  uint32_t record_at;  // position of its record (for the root: in the superblock)
  // Length of the stored name in 4-byte units, padding included; 0 for the root, whose name isn't
  // stored.
  uint32_t name_units;
  uint32_t data = 0;  // byte position of its data, 0 if none
  uint32_t size = 0;  // the record's size field
};

// Rounds the name up to whole 4-byte units: 5 bytes take 2 units, an empty name takes 0. A
// non-zero `name_units` may ask for more, which leaves extra NULs after the name, but not for
// less.
unsigned units_of(const entry &e) {
  unsigned natural = unsigned((e.name.size() + 3) / 4);
  if (e.name_units == 0) return natural;
  if (e.name_units < natural) fail("name '" + e.name + "' does not fit its name_units");
  return e.name_units;
}

// Keeps the file type bits and drops the permissions: 0100644 gives 0100000, which is `S_REG`.
uint32_t kind_of(const entry &e) { return e.mode & 0170000u; }

// Good for a single `run`, since the node list, block count and shared data build up and are not
// reset. `out_` is the image's own byte vector, so helpers that take `img_` see what has been
// written so far.
class writer {
public:
  writer(const options &opts, image &img) : opts_(opts), img_(img), out_(img.bytes) {}

  void run(const entry &root) {
    if (opts_.block_size == 0) fail("block size 0");
    if (kind_of(root) != S_DIR) fail("the root must be a directory");
    // Needed before `write_superblock`, where `put32` and `compute_crc` take the byte order from
    // the image and not from `opts_`.
    img_.opts = opts_;
    img_.super_start = opts_.pad512 ? PADDING_BYTES : 0;
    const uint32_t super_start = img_.super_start;

    lay_out_directories(root, super_start + SUPER_BYTES);
    out_.reserve(estimate_bytes());
    // Zeroes the superblock and the directory area at their final size. Data is appended at the
    // end of `out_`, so this must come before `place_data`.
    out_.assign(dir_area_end_, 0);
    for (pending &p : nodes_) place_data(p);
    // Records hold the offset and size that `place_data` has just worked out, so they can't be
    // written earlier.
    for (const pending &p : nodes_) write_record(p);
    write_names();
    align();  // `size` is kept a multiple of 4, as the format's tools make it
    write_superblock();
    // Added after the superblock is written, so the trailing bytes count neither in the stored
    // size nor in the checksum.
    out_.resize(out_.size() + opts_.trailing, 0);
  }

private:
  // Every directory's entry list, breadth first with the root's first, so
  // the whole directory area is one contiguous run after the superblock.
  void lay_out_directories(const entry &root, uint32_t first_list) {
    const uint32_t super_start = img_.super_start;
    nodes_.push_back({&root, "", super_start + ROOT_RECORD_AT, 0});
    uint32_t next_list = first_list;
    // `nodes_` is both the work queue and the result: the loop appends children while it walks, so
    // the size is read anew on each turn and an index is used in place of an iterator.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (kind_of(*nodes_[i].node) != S_DIR) continue;
      // Refers to the caller's tree and not to an element of `nodes_`, so it stays valid when
      // `push_back` moves the vector.
      const entry &dir = *nodes_[i].node;
      uint64_t list_bytes = 0;
      for (const entry &child : dir.children) {
        unsigned units = units_of(child);
        if (units > MAX_NAME_UNITS) fail("name '" + child.name + "' longer than 63 units");
        list_bytes += RECORD_BYTES + 4 * units;
      }
      if (list_bytes > MAX_SIZE) fail("directory '" + nodes_[i].path + "' too large");
      // The root's list starts right after the superblock even when it is
      // empty, as the root offset is checked; other empty lists have none.
      bool is_root = i == 0;
      if (list_bytes == 0 && !is_root) continue;
      // Checks the start of the list; with the list itself limited to 24 bits, `at` can't overflow
      // 32 bits below.
      if (next_list > MAX_DATA_POSITION) fail("directory area beyond the offset range");
      nodes_[i].data = next_list;
      nodes_[i].size = uint32_t(list_bytes);
      uint32_t at = next_list;
      std::string parent = nodes_[i].path;  // copied: push_back may move nodes_
      // With the superblock at 0 and root children "a" and "hello", the records land at 76 and 92
      // (12 + 4 and 12 + 8 bytes), and the next list starts at 112. Each step is a multiple of 4,
      // as record offsets count 4-byte units.
      for (const entry &child : dir.children) {
        unsigned units = units_of(child);
        nodes_.push_back({&child, parent + "/" + child.name, at, units});
        at += RECORD_BYTES + 4 * units;
      }
      next_list = at;
    }
    dir_area_end_ = next_list;
  }

  // Just a hint for `reserve`; if it is too low, `out_` grows as usual. With 512-byte blocks, for
  // instance, the pointer tables take 1/128 of the data, more than the 1/256 allowed here.
  size_t estimate_bytes() const {
    uint64_t total = dir_area_end_ + opts_.trailing;
    // Room for incompressible data, its pointer tables and zlib's framing,
    // so that large images are built without reallocating.
    for (const pending &p : nodes_) total += p.node->data.size() + p.node->data.size() / 256 + 64;
    return size_t(total);
  }

  // Pads with zeros to the next multiple of 4: 77 becomes 80, and 80 stays.
  void align() { out_.resize((out_.size() + 3) & ~size_t(3), 0); }

  uint32_t position() const {
    if (out_.size() > 0xFFFFFFFFu) fail("image beyond 4 GiB");
    return uint32_t(out_.size());
  }

  // One complete zlib stream for `length` bytes at `data`, appended.
  void append_compressed(const char *data, size_t length) {
    uLongf bound = compressBound(uLong(length));
    // Kept as an index, as the resize may move the buffer. For the same reason `data` must not
    // point into `out_`.
    size_t at = out_.size();
    out_.resize(at + bound);
    // Goes in as the room available and comes back as the bytes used; the unused tail is cut off
    // below.
    uLongf written = bound;
    int rc = compress2(out_.data() + at, &written, reinterpret_cast<const Bytef *>(data),
                       uLong(length), opts_.level);
    if (rc != Z_OK) fail("compress2 failed");
    out_.resize(at + written);
  }

  void append32(uint32_t value) {
    size_t at = out_.size();
    out_.resize(at + 4);
    store32(out_.data() + at, value, opts_.big_endian);
  }

  void place_data(pending &p) {
    const entry &e = *p.node;
    uint32_t kind = kind_of(e);
    if (kind == S_DIR) return;  // placed with the directory area
    if (kind == S_REG) {
      place_file(p);
    } else if (kind == S_LNK) {
      place_link(p);
    } else {
      // Devices carry their number in `size`; FIFOs, sockets and unknown
      // kinds carry whatever `device` says (0 unless a test wants otherwise).
      if (e.device > MAX_SIZE) fail("device number of '" + p.path + "' beyond 24 bits");
      p.size = e.device;
    }
  }

  // Lays out a table with one pointer per block, followed by the compressed blocks. Each pointer
  // holds the position where its block ends, so a block starts where the one before it ended, and
  // the first starts right after the table.
  void place_file(pending &p) {
    const std::string &data = p.node->data;
    if (data.size() > MAX_SIZE) fail("file '" + p.path + "' beyond 24 bits of size");
    p.size = uint32_t(data.size());
    // An empty file gets no table; its data position stays 0.
    if (data.empty()) return;

    if (opts_.share_data) {
      auto found = shared_.find(std::string_view(data));
      if (found != shared_.end()) {
        p.data = found->second.data;
        // Both paths now list the same pointer positions, so patching a pointer through one of
        // them changes the other file too.
        img_.nodes[p.path].pointers = found->second.pointers;
        return;
      }
    }

    align();
    const uint32_t table = position();
    if (table > MAX_DATA_POSITION) fail("data of '" + p.path + "' beyond the offset range");
    const uint64_t bs = opts_.block_size;
    // Rounds up: 10000 bytes in blocks of 4096 make 3 blocks, the last one 1808 bytes long. No
    // block is empty, so reading `block[0]` below is valid.
    const size_t blocks = size_t((data.size() + bs - 1) / bs);
    std::vector<uint32_t> pointer_at(blocks);
    for (size_t i = 0; i < blocks; ++i) pointer_at[i] = table + uint32_t(4 * i);
    out_.resize(out_.size() + 4 * blocks, 0);

    for (size_t i = 0; i < blocks; ++i) {
      size_t start = size_t(i * bs);
      size_t length = std::min<size_t>(size_t(bs), data.size() - start);
      const char *block = data.data() + start;
      // Comparing the block with itself shifted by one byte shows that each byte equals the next,
      // so with a first byte of 0 the whole block is zero. A one-byte block compares nothing and
      // passes.
      bool zero = opts_.holes && block[0] == 0 && std::memcmp(block, block + 1, length - 1) == 0;
      if (!zero) append_compressed(block, length);
      // Must follow the append, as it stores the end position. A hole appends nothing, so its
      // pointer repeats the previous end and its length comes out as 0.
      store32(out_.data() + pointer_at[i], position(), opts_.big_endian);
    }
    block_count_ += blocks;
    p.data = table;
    img_.nodes[p.path].pointers = pointer_at;
    if (opts_.share_data) shared_[std::string_view(data)] = {table, pointer_at};
  }

  // Stores the target as one pointer and one zlib stream, whatever the block size. An empty target
  // still gets both.
  void place_link(pending &p) {
    const std::string &target = p.node->data;
    if (target.size() > MAX_SIZE) fail("link target of '" + p.path + "' beyond 24 bits");
    align();
    const uint32_t at = position();
    if (at > MAX_DATA_POSITION) fail("data of '" + p.path + "' beyond the offset range");
    // Holds the pointer's place until the end of the stream is known.
    append32(0);
    append_compressed(target.data(), target.size());
    store32(out_.data() + at, position(), opts_.big_endian);
    p.size = uint32_t(target.size());
    p.data = at;
    img_.nodes[p.path].pointers = {at};
  }

  void write_record(const pending &p) {
    const entry &e = *p.node;
    record r;
    r.mode = e.mode;
    r.uid = e.uid;
    r.gid = e.gid;
    r.size = p.size;
    r.name_length = p.name_units;
    // Divides without remainder, since directory lists and aligned data start at multiples of 4.
    r.offset = p.data / 4;
    encode_record(out_.data() + p.record_at, r, opts_.big_endian);
    // The entry may already hold the pointers set while placing data, so its fields are filled in
    // one by one. Siblings with the same name share a path, and the later one's positions win.
    node_place &place = img_.nodes[p.path];
    place.record = p.record_at;
    place.data = p.data;
  }

  void write_names() {
    // Starts at 1 because the root's record ends the superblock and the first directory list
    // follows it directly, leaving no room for a name.
    for (size_t i = 1; i < nodes_.size(); ++i) {
      const pending &p = nodes_[i];
      // The area is zero already, so the padding NULs are in place.
      std::memcpy(out_.data() + p.record_at + RECORD_BYTES, p.node->name.data(),
                  p.node->name.size());
    }
  }

  void write_superblock() {
    if (out_.size() < img_.super_start + SUPER_BYTES)
      fail("internal: image shorter than its superblock");
    uint8_t *s = out_.data() + img_.super_start;
    const bool be = opts_.big_endian;
    store32(s + 0, MAGIC, be);
    // Counted from byte 0 of the image, so it includes the 512 bytes of padding if there are any.
    store32(s + SIZE_AT, position(), be);
    store32(s + 8, (opts_.version2 ? 1u : 0u) | opts_.extra_flags, be);
    store32(s + 12, 0, be);
    std::memcpy(s + 16, "Compressed ROMFS", 16);
    store32(s + CRC_AT, 0, be);
    store32(s + 36, 0, be);
    store32(s + 40, opts_.version2 ? uint32_t(block_count_) : 0, be);
    store32(s + 44, opts_.version2 ? uint32_t(nodes_.size()) : 0, be);
    std::memcpy(s + 48, "Compressed\0\0\0\0\0\0", 16);
    // Comes last because the checksum covers the other superblock fields and reads the size stored
    // above. Without `version2` the field stays 0.
    if (opts_.version2) put32(img_, img_.super_start + CRC_AT, compute_crc(img_));
  }

  struct shared_copy {
    uint32_t data;
    std::vector<uint32_t> pointers;
  };

  const options &opts_;
  image &img_;
  std::vector<uint8_t> &out_;
  std::vector<pending> nodes_;
  uint32_t dir_area_end_ = 0;
  uint64_t block_count_ = 0;
  // The keys are views of the strings in the caller's tree, so file contents aren't copied.
  std::unordered_map<std::string_view, shared_copy> shared_;
};

// Offsets are relative to the superblock, so callers add `super_start`.
uint32_t super_offset(super_field field) {
  switch (field) {
  case super_field::magic:
    return 0;
  case super_field::size:
    return SIZE_AT;
  case super_field::flags:
    return 8;
  case super_field::reserved:
    return 12;
  case super_field::crc:
    return CRC_AT;
  case super_field::serial:
    return 36;
  case super_field::block_count:
    return 40;
  case super_field::file_count:
    return 44;
  }
  fail("unknown superblock field");
  // Not reached, as `fail` throws, but its signature doesn't tell the compiler so.
  return 0;
}

void check_range(const image &img, uint32_t pos, uint32_t length) {
  // Added in 64 bits: in 32 bits, position 0xFFFFFFFE plus 4 would wrap to 2 and pass.
  if (uint64_t(pos) + length > img.bytes.size())
    fail("position " + std::to_string(pos) + " outside the image");
}

}  // namespace

entry directory(const std::string &name, std::vector<entry> children, uint16_t perm) {
  entry e;
  e.name = name;
  e.mode = uint16_t(S_DIR | perm);
  e.children = std::move(children);
  return e;
}

entry file(const std::string &name, const std::string &data, uint16_t perm) {
  entry e;
  e.name = name;
  e.mode = uint16_t(S_REG | perm);
  e.data = data;
  return e;
}

entry symlink(const std::string &name, const std::string &target) {
  entry e;
  e.name = name;
  e.mode = uint16_t(S_LNK | 0777);
  e.data = target;
  return e;
}

entry device(const std::string &name, bool block, uint32_t number, uint16_t perm) {
  entry e;
  e.name = name;
  e.mode = uint16_t((block ? 0060000 : 0020000) | perm);
  e.device = number;
  return e;
}

entry fifo(const std::string &name, uint16_t perm) {
  entry e;
  e.name = name;
  e.mode = uint16_t(0010000 | perm);
  return e;
}

entry socket(const std::string &name, uint16_t perm) {
  entry e;
  e.name = name;
  e.mode = uint16_t(0140000 | perm);
  return e;
}

image write_image(const entry &root, const options &opts) {
  image img;
  writer(opts, img).run(root);
  return img;
}

void set_super(image &img, super_field field, uint32_t value) {
  put32(img, img.super_start + super_offset(field), value);
}

// Decodes the record, changes one field and encodes it again. Paths are those built during layout:
// "" for the root, "/a/b" for a nested node. The data itself and the checksum are left alone.
void set_node(image &img, const std::string &path, node_field field, uint32_t value) {
  auto found = img.nodes.find(path);
  if (found == img.nodes.end()) fail("no node at '" + path + "'");
  uint32_t at = found->second.record;
  check_range(img, at, RECORD_BYTES);
  record r = decode_record(img.bytes.data() + at, img.opts.big_endian);
  uint32_t limit = 0;
  uint32_t *target = nullptr;
  switch (field) {
  case node_field::mode:
    target = &r.mode;
    limit = 0xFFFF;
    break;
  case node_field::uid:
    target = &r.uid;
    limit = 0xFFFF;
    break;
  case node_field::size:
    target = &r.size;
    limit = 0xFFFFFF;
    break;
  case node_field::gid:
    target = &r.gid;
    limit = 0xFF;
    break;
  case node_field::name_length:
    target = &r.name_length;
    limit = 0x3F;
    break;
  case node_field::offset:
    target = &r.offset;
    limit = 0x03FFFFFF;
    break;
  }
  if (target == nullptr) fail("unknown node field");
  // Rejected here because `encode_record` would let the excess bits spill into a neighbouring
  // field or drop them.
  if (value > limit) fail("value " + std::to_string(value) + " too wide for its field");
  *target = value;
  encode_record(img.bytes.data() + at, r, img.opts.big_endian);
}

uint32_t get32(const image &img, uint32_t pos) {
  check_range(img, pos, 4);
  return load32(img.bytes.data() + pos, img.opts.big_endian);
}

void put32(image &img, uint32_t pos, uint32_t value) {
  check_range(img, pos, 4);
  store32(img.bytes.data() + pos, value, img.opts.big_endian);
}

// Covers the bytes from the superblock up to the stored `size`, with the
// checksum field counted as zero; a `size` damaged on purpose is followed
// as far as the image reaches, so fix_crc works on such images too.
uint32_t compute_crc(const image &img) {
  return crc_of_covered(img.bytes.data(), img.bytes.size(), img.super_start,
                        get32(img, img.super_start + SIZE_AT));
}

// Needs nothing but the bytes: the magic is read as little-endian, so finding it byte-swapped
// means a big-endian image. Position 0 is tried first and wins if both match.
superblock_place find_superblock(const uint8_t *bytes, size_t length) {
  for (uint32_t start : {0u, PADDING_BYTES}) {
    if (length < size_t(start) + SUPER_BYTES) break;
    const uint32_t magic = load32(bytes + start, false);
    if (magic == MAGIC || magic == __builtin_bswap32(MAGIC)) return {true, start, magic != MAGIC};
  }
  return {false, 0, false};
}

// Works on raw bytes without an `image`, and does nothing if no superblock is found. Unlike the
// overload for `image`, it also corrects a stored size that is too large: 5000 in a buffer of 1000
// bytes becomes 1000.
void fix_crc(uint8_t *bytes, size_t length) {
  const superblock_place place = find_superblock(bytes, length);
  if (!place.found) return;
  uint8_t *super = bytes + place.start;
  uint32_t size = load32(super + SIZE_AT, place.big_endian);
  const uint32_t clamp = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
  if (size > clamp) {
    size = clamp;
    store32(super + SIZE_AT, size, place.big_endian);
  }
  // A size that ends before the superblock does is left as it is, along with the old checksum.
  if (size < place.start + SUPER_BYTES) return;
  store32(super + CRC_AT, crc_of_covered(bytes, length, place.start, size), place.big_endian);
}

// The old checksum counts as zero, so running this twice gives the same value.
void fix_crc(image &img) { set_super(img, super_field::crc, compute_crc(img)); }

void save(const image &img, const std::string &path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(img.bytes.data()), std::streamsize(img.bytes.size()));
  // Closed before the test so that errors from flushing the last bytes are noticed too.
  out.close();
  if (!out) throw std::runtime_error("image_writer: cannot write " + path);
}

// Unlike `put32`, this grows the image with zeros when the record reaches past its end. The stored
// size and `nodes` are not updated.
void put_record(image &img, uint32_t pos, const record &r) {
  if (r.mode > 0xFFFF || r.uid > 0xFFFF || r.size > MAX_SIZE || r.gid > 0xFF ||
      r.name_length > MAX_NAME_UNITS || r.offset > 0x03FFFFFF)
    fail("record field too wide");
  if (uint64_t(pos) + RECORD_BYTES > img.bytes.size())
    img.bytes.resize(size_t(pos) + RECORD_BYTES, 0);
  encode_record(img.bytes.data() + pos, r, img.opts.big_endian);
}

record get_record(const image &img, uint32_t pos) {
  check_range(img, pos, RECORD_BYTES);
  return decode_record(img.bytes.data() + pos, img.opts.big_endian);
}

// Each pairing of byte order and superblock position, once.
const layout all_layouts[4] = {
    {false, false, "little"},
    {true, false, "big"},
    {false, true, "little_at_512"},
    {true, true, "big_at_512"},
};

// Takes the options by value, so the caller's copy is untouched and the settings outside the
// layout carry over.
options options_for(const layout &l, options o) {
  o.big_endian = l.big_endian;
  o.pad512 = l.pad512;
  return o;
}

std::string describe(const layout &l) {
  return std::string(l.big_endian ? "big-endian" : "little-endian") +
         (l.pad512 ? ", superblock at 512" : ", superblock at 0");
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a layout, so it must
// stay in the namespace of `layout`.
void PrintTo(const layout &l, std::ostream *os) { *os << describe(l); }

}  // namespace image_writer

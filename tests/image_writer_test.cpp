// The image writer against the checker's own record conversions: if the two
// disagree, every image-based test would test the wrong thing.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "image_format.h"
#include "image_writer.h"

namespace iw = image_writer;

namespace {

// Filled by position in decode and in the table of examples, so the order of the members must stay
// as it is.
struct fields {
  uint32_t mode, uid, size, gid, name_length, offset;
};

// Reads the record through the checker's node_to_host instead of the writer's get_record, so a
// layout mistake in the writer cannot cancel itself out here.
fields decode(bool big_endian, const uint8_t *stored) {
  cramfs_node node;
  node_to_host(big_endian, stored, &node);
  return {node.mode, node.uid, node.size, node.gid, node.name_length, node.offset};
}

// EXPECT rather than ASSERT, so one run reports all the fields that differ; the caller's
// SCOPED_TRACE tells which record they belong to.
void expect_fields(const fields &got, const fields &want) {
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.uid, want.uid);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.gid, want.gid);
  EXPECT_EQ(got.name_length, want.name_length);
  EXPECT_EQ(got.offset, want.offset);
}

// Copies the superblock out of the byte vector and converts the copy when the image is big-endian.
// The root record inside it stays in stored form, so callers pass super.root through decode.
cramfs_super super_of(const iw::image &img) {
  cramfs_super super;
  std::memcpy(&super, img.bytes.data() + img.super_start, sizeof super);
  if (img.opts.big_endian) super_to_host(&super);
  return super;
}

// Ten nodes, counting the root. They include an empty directory, an empty file, names that fill
// their 4-byte units ("sda1") and names that need zero padding ("abcde"), and a device number
// wider than 16 bits. RecordsHoldTheDeclaredTree relies on the count.
iw::entry sample_tree() {
  iw::entry owned = iw::file("owned", "contents of a file with an owner\n", 0640);
  owned.uid = 500;
  owned.gid = 100;
  return iw::directory("", {
                               iw::directory("etc", {owned, iw::file("abcde", "five\n")}),
                               iw::directory("empty", {}),
                               iw::file("nothing", ""),
                               iw::symlink("link", "etc/owned"),
                               iw::device("sda1", true, 0x801),
                               iw::device("tty", false, 0x10042C, 0620),
                               iw::fifo("pipe"),
                           });
}

// Walks the declared tree along a path written as in image::nodes. For "/etc/owned", `from` goes
// 1, 5, 11: "etc" is taken from 1 to 4, "owned" from 5 to 10, and 11 ends the loop. Returns null
// when a component is missing; otherwise the result points into `root`, which must outlive it.
const iw::entry *find(const iw::entry &root, const std::string &path) {
  if (path.empty()) return &root;
  const iw::entry *at = &root;
  size_t from = 1;
  while (at != nullptr && from <= path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(from, end - from);
    const iw::entry *next = nullptr;
    // There is no break, so among children of equal name the last one wins.
    for (const iw::entry &child : at->children)
      if (child.name == name) next = &child;
    at = next;
    from = end + 1;
  }
  return at;
}

// Uncompresses the bytes from `from` up to, not including, `to`. The buffer has one byte more than
// expected, so a block that is one byte too long comes back whole and fails the caller's
// comparison.
std::string inflate(const iw::image &img, uint32_t from, uint32_t to, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf length = uLongf(out.size());
  int rc =
      uncompress(reinterpret_cast<Bytef *>(&out[0]), &length, img.bytes.data() + from, to - from);
  // ASSERT_EQ cannot be used in a function that returns a value, so a failure is recorded and the
  // caller goes on.
  EXPECT_EQ(rc, Z_OK);
  // Cut to the length zlib reports, so a block that is too short differs from the expected text as
  // well.
  out.resize(length);
  return out;
}

// The stored forms of the format's example records, with what they hold.
struct stored_example {
  const char *what;
  bool big_endian;
  // Used in both directions: as input to the checker's conversion and as the output expected of
  // set_node.
  std::vector<uint8_t> bytes;
  fields host;
};

// The last word packs a 6-bit name length and a 26-bit offset, in different places for the two
// orders. Little-endian C2 1E 00 00 is 0x1EC2: the low six bits give 2, and the rest, shifted
// right by 6, gives 123. Big-endian 08 00 00 7B has the 2 in its top six bits and 123 below. The
// last two rows fill the two fields to their limits, 63 and 67108863.
const std::vector<stored_example> &examples() {
  static const std::vector<stored_example> table = {
      {"file, little-endian",
       false,
       {0xA4, 0x81, 0xF4, 0x01, 0x84, 0x03, 0x00, 0x64, 0xC2, 0x1E, 0x00, 0x00},
       {0100644, 500, 900, 100, 2, 123}},
      {"file, big-endian",
       true,
       {0x81, 0xA4, 0x01, 0xF4, 0x00, 0x03, 0x84, 0x64, 0x08, 0x00, 0x00, 0x7B},
       {0100644, 500, 900, 100, 2, 123}},
      {"root directory, big-endian",
       true,
       {0x41, 0xED, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x13},
       {040755, 0, 44, 0, 0, 19}},
      {"root directory, little-endian",
       false,
       {0xED, 0x41, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0xC0, 0x04, 0x00, 0x00},
       {040755, 0, 44, 0, 0, 19}},
      {"longest name, big-endian",
       true,
       {0x41, 0xED, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00, 0x00},
       {040755, 0, 0, 0, 63, 0}},
      {"largest offset, big-endian",
       true,
       {0x41, 0xED, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF},
       {040755, 0, 0, 0, 0, 67108863}},
  };
  return table;
}

TEST(ImageWriterRecords, StoredExamplesConvertToTheirFields) {
  for (const stored_example &example : examples()) {
    SCOPED_TRACE(example.what);
    expect_fields(decode(example.big_endian, example.bytes.data()), example.host);
  }
}

// set_node must lay a record out exactly as the format stores it, or tests
// that damage records would write something else than they mean.
TEST(ImageWriterRecords, SetNodeStoresTheExamplesByteForByte) {
  for (const stored_example &example : examples()) {
    SCOPED_TRACE(example.what);
    iw::options opts;
    opts.big_endian = example.big_endian;
    // What the file holds does not matter, since all six fields are overwritten below; it only
    // provides a record to write to.
    iw::image img = iw::write_image(iw::directory("", {iw::file("ab", "x")}), opts);
    const fields &f = example.host;
    iw::set_node(img, "/ab", iw::node_field::mode, f.mode);
    iw::set_node(img, "/ab", iw::node_field::uid, f.uid);
    iw::set_node(img, "/ab", iw::node_field::size, f.size);
    iw::set_node(img, "/ab", iw::node_field::gid, f.gid);
    iw::set_node(img, "/ab", iw::node_field::name_length, f.name_length);
    iw::set_node(img, "/ab", iw::node_field::offset, f.offset);
    // The position comes from the map, not from the image, so it still holds after the name length
    // and offset have been changed.
    const uint8_t *record = img.bytes.data() + img.nodes.at("/ab").record;
    EXPECT_EQ(std::vector<uint8_t>(record, record + NODE_SIZE), example.bytes);
  }
}

TEST(ImageWriter, SetNodeChangesOnlyItsField) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    iw::options opts;
    opts.big_endian = big_endian;
    iw::image img = iw::write_image(sample_tree(), opts);
    // Kept across the calls below, which therefore must write in place and not resize img.bytes.
    const uint8_t *record = img.bytes.data() + img.nodes.at("/etc/owned").record;
    fields want = decode(big_endian, record);
    // Fills all 24 bits with three different bytes, so a wrong byte order shows; the gid in the
    // same word must stay 100.
    iw::set_node(img, "/etc/owned", iw::node_field::size, 0xABCDEF);
    want.size = 0xABCDEF;
    expect_fields(decode(big_endian, record), want);
    // Sets all 26 offset bits. One bit too many would spill into the name length, which is 2 for
    // "owned".
    iw::set_node(img, "/etc/owned", iw::node_field::offset, 0x03FFFFFF);
    want.offset = 0x03FFFFFF;
    expect_fields(decode(big_endian, record), want);
    iw::set_node(img, "/etc/owned", iw::node_field::name_length, 63);
    want.name_length = 63;
    expect_fields(decode(big_endian, record), want);
  }
}

TEST(ImageWriter, RecordsHoldTheDeclaredTree) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    iw::options opts;
    opts.big_endian = big_endian;
    const iw::entry tree = sample_tree();
    iw::image img = iw::write_image(tree, opts);
    // Guards the loop below, which would silently pass over a node absent from the map.
    ASSERT_EQ(img.nodes.size(), 10u);
    for (const auto &[path, place] : img.nodes) {
      SCOPED_TRACE(path);
      const iw::entry *declared = find(tree, path);
      ASSERT_NE(declared, nullptr);
      fields got = decode(big_endian, img.bytes.data() + place.record);
      EXPECT_EQ(got.mode, declared->mode);
      EXPECT_EQ(got.uid, declared->uid);
      EXPECT_EQ(got.gid, declared->gid);
      // The stored offset counts 4-byte units: 19 means byte 76.
      EXPECT_EQ(got.offset * 4, place.data);
      // Rounded up to whole units: "etc" takes 1, "abcde" takes 2, and the root's empty name takes
      // 0.
      EXPECT_EQ(got.name_length, (declared->name.size() + 3) / 4);
      if (!path.empty()) {
        const char *name =
            reinterpret_cast<const char *>(img.bytes.data() + place.record + NODE_SIZE);
        // Compares the padding too: "abcde" must be followed by three zero bytes.
        EXPECT_EQ(std::string(name, got.name_length * 4),
                  declared->name + std::string(got.name_length * 4 - declared->name.size(), '\0'));
      }
      switch (got.mode & TYPE_MASK) {
      case TYPE_DIR: {
        // A directory's size is the length of its entry list, names included. For "/etc" that is
        // two entries of 12 + 8 bytes, so 40.
        uint32_t list = 0;
        for (const iw::entry &child : declared->children)
          list += NODE_SIZE + 4 * ((child.name.size() + 3) / 4);
        EXPECT_EQ(got.size, list);
        // An empty directory such as "/empty" has offset 0; the root is exempt from that rule.
        EXPECT_EQ(got.offset == 0, list == 0 && !path.empty());
        break;
      }
      case TYPE_REG:
      case TYPE_LNK:
        // The size is that of the uncompressed contents, 9 for the link to "etc/owned".
        EXPECT_EQ(got.size, declared->data.size());
        EXPECT_EQ(got.offset == 0, declared->data.empty());
        break;
      default:
        // Devices keep their number in the size field; for the FIFO the declared number is the
        // default 0.
        EXPECT_EQ(got.size, declared->device);
        EXPECT_EQ(got.offset, 0u);
      }
    }
    const std::string target = "etc/owned";
    const iw::node_place &link = img.nodes.at("/link");
    // A link has one pointer, at the very start of its data. It holds the end of the compressed
    // target, which begins 4 bytes later, right after the pointer.
    ASSERT_EQ(link.pointers, std::vector<uint32_t>{link.data});
    EXPECT_EQ(inflate(img, link.data + 4, iw::get32(img, link.data), target.size()), target);
  }
}

TEST(ImageWriter, SuperblockAndRootLieWherePaddingPutsThem) {
  for (const iw::layout &l : iw::all_layouts) {
    SCOPED_TRACE(iw::describe(l));
    const bool big_endian = l.big_endian;
    iw::options opts = iw::options_for(l);
    // Makes the byte vector longer than the filesystem, so a `size` that wrongly counted the
    // trailing bytes would show.
    opts.trailing = 12;
    iw::image img = iw::write_image(sample_tree(), opts);
    const uint32_t start = l.pad512 ? 512 : 0;
    ASSERT_EQ(img.super_start, start);
    cramfs_super super = super_of(img);
    EXPECT_EQ(super.magic, IMAGE_MAGIC);
    // `size` is counted from the start of the image, so with padding it includes the first 512
    // bytes.
    EXPECT_EQ(super.size, img.bytes.size() - 12);
    EXPECT_EQ(super.size % 4, 0u);
    EXPECT_EQ(super.flags, FLAG_LAYOUT_V2);
    EXPECT_EQ(super.file_count, img.nodes.size());
    EXPECT_EQ(super.crc, iw::compute_crc(img));
    EXPECT_EQ(std::memcmp(super.signature, "Compressed ROMFS", 16), 0);
    // Without padding the range is empty and the check holds trivially.
    EXPECT_TRUE(std::all_of(img.bytes.begin(), img.bytes.begin() + start,
                            [](uint8_t b) { return b == 0; }));

    fields root = decode(big_endian, super.root);
    EXPECT_EQ(root.mode & TYPE_MASK, TYPE_DIR);
    EXPECT_EQ(root.offset * 4, start + SUPER_SIZE);
    EXPECT_EQ(img.nodes.at("").record, start + 64);
  }
}

TEST(ImageWriter, TheFixUpOfRawBytesAgreesWithTheWriter) {
  for (const iw::layout &l : iw::all_layouts) {
    SCOPED_TRACE(iw::describe(l));
    iw::options opts = iw::options_for(l);
    opts.trailing = 8;
    iw::image img = iw::write_image(sample_tree(), opts);
    // Makes the stored CRC stale, so that both fix-ups have something to repair.
    img.bytes[img.super_start + 100] ^= 1;
    // Copied before either fix-up runs, so both overloads start from the same damage.
    std::vector<uint8_t> raw = img.bytes;
    iw::fix_crc(raw.data(), raw.size());
    iw::fix_crc(img);
    EXPECT_EQ(raw, img.bytes);
    iw::fix_crc(raw.data(), raw.size());
    EXPECT_EQ(raw, img.bytes) << "applied twice";

    // A `size` past the end is cut to the length, and the CRC follows it.
    iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()) + 40);
    raw = img.bytes;
    iw::fix_crc(raw.data(), raw.size());
    // Builds the expected result by hand: `size` is now the full length, so the eight trailing
    // bytes fall under the CRC.
    iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
    iw::fix_crc(img);
    EXPECT_EQ(raw, img.bytes);
  }
  // Without a superblock nothing changes.
  std::vector<uint8_t> bytes(600, 0x5A);
  const std::vector<uint8_t> before = bytes;
  iw::fix_crc(bytes.data(), bytes.size());
  EXPECT_EQ(bytes, before);
}

TEST(ImageWriter, CrcCoversOnlyTheFilesystem) {
  iw::options opts;
  opts.pad512 = true;
  opts.trailing = 8;
  opts.big_endian = true;
  iw::image img = iw::write_image(sample_tree(), opts);
  // Taken before any damage, as the value that compute_crc must keep giving while only uncovered
  // bytes change.
  const uint32_t stored = super_of(img).crc;
  const uint32_t end = super_of(img).size;

  // Outside the covered range and the field itself do not count.
  img.bytes[3] ^= 0xFF;
  // Lands in the eight trailing bytes, just as byte 3 lies in the padding before the superblock.
  img.bytes[end + 2] ^= 0xFF;
  iw::set_super(img, iw::super_field::crc, 0x12345678);
  EXPECT_EQ(iw::compute_crc(img), stored);
  EXPECT_EQ(super_of(img).crc, 0x12345678u);

  // Any covered byte does, and fix_crc makes the stored value agree again.
  img.bytes[end - 1] ^= 0x01;
  // A CRC-32 detects any single-bit change, so this cannot fail by chance.
  EXPECT_NE(iw::compute_crc(img), stored);
  iw::fix_crc(img);
  EXPECT_EQ(super_of(img).crc, iw::compute_crc(img));
}

TEST(ImageWriter, FileBlocksFollowTheirPointers) {
  const std::string two_blocks = std::string(4096, 'a') + "b";
  // 100 + 3996 bytes make up the first block, 4096 zeros the second and "d" the third, so the
  // middle block is a hole.
  const std::string with_hole = std::string(100, 'c') + std::string(3996 + 4096, '\0') + "d";
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    iw::options opts;
    opts.big_endian = big_endian;
    opts.share_data = true;
    iw::image img =
        iw::write_image(iw::directory("", {iw::file("two", two_blocks), iw::file("hole", with_hole),
                                           iw::file("again", two_blocks)}),
                        opts);

    const iw::node_place &two = img.nodes.at("/two");
    // The pointer table comes first in the data, so the two pointers take 8 bytes and the first
    // block starts at data + 8.
    ASSERT_EQ(two.pointers, (std::vector<uint32_t>{two.data, two.data + 4}));
    const uint32_t first_end = iw::get32(img, two.pointers[0]);
    EXPECT_EQ(inflate(img, two.data + 8, first_end, 4096), std::string(4096, 'a'));
    // A pointer stores where its block ends, and that is also where the next block starts.
    EXPECT_EQ(inflate(img, first_end, iw::get32(img, two.pointers[1]), 1), "b");

    const iw::node_place &hole = img.nodes.at("/hole");
    ASSERT_EQ(hole.pointers.size(), 3u);
    const uint32_t block_end = iw::get32(img, hole.pointers[0]);
    EXPECT_EQ(inflate(img, hole.data + 12, block_end, 4096), with_hole.substr(0, 4096));
    // A hole takes no bytes, so its pointer repeats the end of the block before it.
    EXPECT_EQ(iw::get32(img, hole.pointers[1]), block_end);
    EXPECT_EQ(inflate(img, block_end, iw::get32(img, hole.pointers[2]), 1), "d");

    const iw::node_place &again = img.nodes.at("/again");
    EXPECT_EQ(again.data, two.data);
    EXPECT_EQ(again.pointers, two.pointers);

    // The directory area runs up to the first file data with no gap.
    uint32_t dir_end = 0, data_start = UINT32_MAX;
    for (const auto &[path, place] : img.nodes) {
      // The root is skipped because its record lies in the superblock. Dropping the slash from the
      // path gives the name's length only because the files here sit directly under the root.
      if (!path.empty())
        dir_end = std::max(dir_end, place.record + uint32_t(NODE_SIZE) +
                                        4 * uint32_t((path.size() - 1 + 3) / 4));
      // Nodes without pointers are left out, so that the root's entry list does not count as file
      // data.
      if (!place.pointers.empty()) data_start = std::min(data_start, place.data);
    }
    EXPECT_EQ(dir_end, data_start);
    EXPECT_EQ(data_start % 4, 0u);
    EXPECT_EQ(hole.data % 4, 0u);
  }
}

TEST(ImageWriter, Put32UsesTheImageByteOrder) {
  const struct {
    bool big_endian;
    std::vector<uint8_t> bytes;
  } cases[] = {{false, {0x45, 0x3D, 0xCD, 0x28}}, {true, {0x28, 0xCD, 0x3D, 0x45}}};
  for (const auto &c : cases) {
    iw::options opts;
    opts.big_endian = c.big_endian;
    iw::image img = iw::write_image(iw::directory("", {}), opts);
    // The same number, 0x28CD3D45, in both orders; without padding the superblock starts at byte
    // 0.
    EXPECT_EQ(std::vector<uint8_t>(img.bytes.begin(), img.bytes.begin() + 4), c.bytes);
    iw::put32(img, 8, 0x01020304);
    // Looks at a raw byte, because the round trip below would also pass if put32 and get32 shared
    // the same wrong order.
    EXPECT_EQ(img.bytes[8], c.big_endian ? 0x01 : 0x04);
    EXPECT_EQ(iw::get32(img, 8), 0x01020304u);
  }
}

}  // namespace

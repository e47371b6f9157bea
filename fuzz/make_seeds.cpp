// Writes the seed images of the fuzz campaign into a directory:
//
//   make_seeds DIR
//
// Every seed is a sound image from the test image writer: every kind of
// node, both byte orders, the superblock at 0 and at 512, the old layout,
// holes, shared data, stored and compressed blocks, several block sizes,
// long names, wide and deep trees, files of many blocks.  The block size and the verbosity a
// seed is checked with sit in its `reserved` bytes (fuzz_input.h), so one
// corpus covers them all and a mutation can switch them.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "../tests/image_writer.h"
#include "fuzz_input.h"

namespace iw = image_writer;

namespace {

// Readable bytes that deflate shrinks well, so that seeds stay small
// whatever the block size; `seed` varies them.
std::string text(size_t length, unsigned seed) {
  std::string out;
  for (unsigned line = 0; out.size() < length; ++line)
    out += "line " + std::to_string(line % (seed + 3)) + " of a seed file\n";
  out.resize(length);
  return out;
}

// One node of every kind, a nested directory, an empty one, an empty file
// and a file whose middle block is a hole.
iw::entry every_kind(uint32_t block_size) {
  iw::entry owned = iw::file("owned", text(40, 1), 04750);
  owned.uid = 500;
  owned.gid = 100;
  std::string holed = text(block_size, 2) + std::string(block_size, '\0') + text(block_size / 3, 3);
  return iw::directory("", {
                               iw::directory("etc", {owned, iw::file("motd", "hello\n"),
                                                     iw::symlink("up", "../holed")}),
                               iw::directory("empty", {}, 01777),
                               iw::file("nothing", ""),
                               iw::file("holed", holed),
                               iw::symlink("link", "etc/motd"),
                               iw::device("sda1", true, 0x801),
                               iw::device("tty", false, 0x10042C, 0620),
                               iw::fifo("pipe"),
                               iw::socket("sock"),
                           });
}

// Names that fill their units, that carry one to three NULs, and the
// longest name there is.
iw::entry names() {
  iw::entry padded = iw::file("abcde", "five\n");
  padded.name_units = 2;
  return iw::directory("", {
                               iw::file("abcd", "4\n"),
                               padded,
                               iw::file(std::string(252, 'n'), "longest\n"),
                               iw::file(std::string(251, 'm'), "one NUL\n"),
                               iw::symlink(std::string(200, 'l'), std::string(300, 't')),
                           });
}

iw::entry deep(int depth, const std::string &name) {
  iw::entry node = iw::file("leaf", "bottom\n");
  for (int level = 0; level < depth; ++level) node = iw::directory(name, {node});
  return iw::directory("", {node});
}

iw::entry wide(int count) {
  std::vector<iw::entry> children;
  for (int i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i);
    children.push_back(i % 3 == 0   ? iw::file(name, "same contents\n")
                       : i % 3 == 1 ? iw::symlink(name, "f0")
                                    : iw::fifo(name));
  }
  return iw::directory("", children);
}

struct seed {
  std::string name;
  iw::entry root;
  iw::options opts;
  int verbosity = 0;
};

iw::options with(uint32_t block_size, bool big_endian = false, bool pad512 = false) {
  iw::options opts;
  opts.block_size = block_size;
  opts.big_endian = big_endian;
  opts.pad512 = pad512;
  return opts;
}

std::vector<seed> seeds() {
  std::vector<seed> all;
  const uint32_t page = 4096;
  all.push_back({"kinds-le", every_kind(page), with(page), 0});
  all.push_back({"kinds-le-vv", every_kind(page), with(page), 2});
  all.push_back({"kinds-be", every_kind(page), with(page, true), 1});
  all.push_back({"kinds-le-512", every_kind(page), with(page, false, true), 0});
  all.push_back({"kinds-be-512", every_kind(page), with(page, true, true), 2});
  for (uint32_t size : {128u, 512u, 1024u, 32768u}) {
    all.push_back({"kinds-b" + std::to_string(size), every_kind(size), with(size, size == 512), 1});
    iw::entry multi = iw::directory(
        "", {iw::file("multi", text(size * 5 + 7, 4)), iw::file("exact", text(size * 2, 5))});
    all.push_back({"blocks-b" + std::to_string(size), multi, with(size, false, size == 1024), 2});
  }
  iw::options old_layout = with(page);
  old_layout.version2 = false;
  all.push_back({"old-layout", every_kind(page), old_layout, 1});
  iw::options stored = with(256);
  stored.level = 0;
  all.push_back({"stored-blocks", every_kind(256), stored, 0});
  iw::options no_holes = with(128, true);
  no_holes.holes = false;
  all.push_back(
      {"zeros-stored", iw::directory("", {iw::file("z", std::string(300, '\0'))}), no_holes, 0});
  all.push_back(
      {"only-holes", iw::directory("", {iw::file("z", std::string(3 * 128, '\0'))}), with(128), 2});
  iw::options shared = with(page);
  shared.share_data = true;
  all.push_back({"shared-data", wide(24), shared, 0});
  // Groups of files sharing tables of several blocks, named round-robin,
  // the last block a hole.
  std::vector<iw::entry> groups;
  for (int round = 0; round < 3; ++round)
    for (unsigned group = 0; group < 4; ++group)
      groups.push_back(iw::file("g" + std::to_string(group) + std::to_string(round),
                                text(3 * 128, group) + std::string(50, '\0')));
  iw::options shared_blocks = with(128);
  shared_blocks.share_data = true;
  all.push_back({"shared-blocks", iw::directory("", groups), shared_blocks, 0});
  iw::options flagged = with(page, true);
  flagged.extra_flags = 0xFE;
  flagged.trailing = 64;
  all.push_back({"flags-trailing", every_kind(page), flagged, 0});
  all.push_back({"names", names(), with(page), 1});
  all.push_back({"deep", deep(48, "d"), with(page), 1});
  all.push_back({"long-path", deep(16, std::string(250, 'p')), with(page), 0});
  // One level more than a path can name, and a tree deeper than any path
  // can be: both end at the path limit, the second after 2047 levels.
  all.push_back({"too-long-path", deep(17, std::string(250, 'p')), with(page), 0});
  all.push_back({"deepest", deep(2100, "d"), with(page), 0});
  // Files whose blocks fill batches of the workers, by count and by
  // stored bytes, and more batches than the ring of two workers holds
  // (the threads driver's count for selector 0): no smaller seed makes
  // the walk hand a full batch over or wait for a full ring.
  all.push_back(
      {"many-blocks", iw::directory("", {iw::file("many", text(2100 * 128, 6))}), with(128), 0});
  iw::options stored_many = with(page);
  stored_many.level = 0;
  all.push_back(
      {"many-stored-bytes",
       iw::directory("", {iw::file("a", text(40 * page, 7)), iw::file("b", text(9 * page + 5, 8))}),
       stored_many, 3});
  all.push_back({"empty-root", iw::directory("", {}), with(page), 1});
  all.push_back({"empty-root-be-512", iw::directory("", {}), with(page, true, true), 0});
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    for (const seed &s : seeds()) {
      iw::image img = iw::write_image(s.root, s.opts);
      img.bytes[img.super_start + fuzz_input::BLOCK_SELECTOR_AT] =
          fuzz_input::block_selector_for(s.opts.block_size == 4096 ? 0 : s.opts.block_size);
      img.bytes[img.super_start + fuzz_input::VERBOSE_SELECTOR_AT] =
          static_cast<uint8_t>(s.verbosity);
      if (s.opts.version2) iw::fix_crc(img);
      iw::save(img, std::string(argv[1]) + "/" + s.name);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}

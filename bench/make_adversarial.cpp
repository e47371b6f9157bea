// Writes the adversarial images of bench/adversarial.sh into a directory,
// with the project's image writer, and prints one line per image:
//
//   NAME <tab> FILE <tab> BYTES-INFLATED <tab> EXPECTED-STATUS
//
//   make_adversarial DIR
//
// BYTES-INFLATED is what a walk of the image produces (inflated blocks,
// zero-filled holes and link targets) before it ends, worked out from the
// tree the image holds, so the benchmark can relate time to work.  Each
// image is meant to cost a careless checker memory or time out of all
// proportion to its size; a sound one stays in bounds on all of them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "image_writer.h"

namespace iw = image_writer;

namespace {

constexpr uint32_t SUPER_BYTES = 76;
constexpr uint32_t RECORD_BYTES = 12;
constexpr size_t PATH_LIMIT = 4096;  // the checker refuses paths this long
constexpr unsigned LONGEST_NAME = 252;

std::string out_dir;

void emit(const std::string &name, const iw::image &img, uint64_t inflated, int status) {
  const std::string path = out_dir + "/" + name + ".img";
  iw::save(img, path);
  std::printf("%s\t%s\t%llu\t%d\n", name.c_str(), path.c_str(),
              static_cast<unsigned long long>(inflated), status);
}

// Bytes a depth-first walk in stored order produces before it stops at the
// first path of PATH_LIMIT bytes or more; false when it stopped there.
bool walk_bytes(const iw::entry &dir, size_t path_length, uint64_t &bytes) {
  for (const iw::entry &child : dir.children) {
    size_t length = path_length + 1 + child.name.size();
    if (length >= PATH_LIMIT) return false;
    uint32_t kind = child.mode & 0170000u;
    if (kind == 0100000u || kind == 0120000u) bytes += child.data.size();
    if (kind == 0040000u && !walk_bytes(child, length, bytes)) return false;
  }
  return true;
}

uint64_t inflated_by(const iw::entry &root) {
  uint64_t bytes = 0;
  walk_bytes(root, 0, bytes);
  return bytes;
}

// Lines of words from a small vocabulary: deflate packs this about 3:1, so
// inflating it is real work, not a copy of stored blocks.
std::string text(size_t length) {
  static const char *const words[] = {"cramfs", "block",  "inode", "offset", "pointer", "zlib",
                                      "stream", "window", "entry", "name",   "size",    "mode"};
  std::string s;
  s.reserve(length + 16);
  uint32_t x = 12345;
  while (s.size() < length) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 12];
    s += (x >> 8) % 9 == 0 ? '\n' : ' ';
  }
  s.resize(length);
  return s;
}

// Bytes that deflate cannot shrink.
std::string noise(size_t length, uint64_t seed) {
  std::string s(length, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i + 8 <= length; i += 8) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    for (int b = 0; b < 8; ++b) s[i + size_t(b)] = char(x >> (8 * b + 3));
  }
  return s;
}

std::string long_name(unsigned number) {
  std::string name = std::to_string(number) + "_";
  name.resize(LONGEST_NAME, 'n');
  return name;
}

// The 12 bytes of a directory record named "d" with this size and data
// position, as the writer encodes them.
std::vector<uint8_t> directory_record(uint32_t size, uint32_t data) {
  static iw::image model = iw::write_image(iw::directory("", {iw::directory("d", {})}));
  iw::set_node(model, "/d", iw::node_field::size, size);
  iw::set_node(model, "/d", iw::node_field::offset, data / 4);
  const uint32_t at = model.nodes.at("/d").record;
  return std::vector<uint8_t>(model.bytes.begin() + at, model.bytes.begin() + at + RECORD_BYTES);
}

// Entry lists laid one after the other from the root's: list i holds
// `width` directories named "d", each of which leads to list i + 1, and the
// last list's directories are empty, unless `back_to` names an earlier
// list for them to lead to.  A declared tree this deep could not even be
// built: every one of its paths would be stored in full.
iw::image chain(uint32_t lists, uint32_t width, int64_t back_to = -1) {
  const uint32_t entry = RECORD_BYTES + 4;
  const uint32_t list = width * entry;
  auto list_at = [&](uint32_t i) { return SUPER_BYTES + i * list; };
  // Only the superblock, with the root's record, is kept of what the
  // writer makes; the lists are laid by hand after it.
  iw::image img = iw::write_image(iw::directory("", {iw::directory("d", {})}));
  img.bytes.resize(SUPER_BYTES);
  img.bytes.resize(list_at(lists), 0);
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::set_super(img, iw::super_field::file_count, lists * width + 1);
  iw::set_node(img, "", iw::node_field::size, list);
  for (uint32_t i = 0; i < lists; ++i) {
    std::vector<uint8_t> record;
    if (i + 1 < lists)
      record = directory_record(list, list_at(i + 1));
    else if (back_to >= 0)
      record = directory_record(list, list_at(uint32_t(back_to)));
    else
      record = directory_record(0, 0);
    for (uint32_t j = 0; j < width; ++j) {
      uint32_t at = list_at(i) + j * entry;
      std::copy(record.begin(), record.end(), img.bytes.begin() + at);
      img.bytes[at + RECORD_BYTES] = 'd';
    }
  }
  iw::fix_crc(img);
  return img;
}

void baseline() {
  iw::entry root = iw::directory("", {iw::file("motd", "welcome\n"),
                                      iw::directory("etc", {iw::file("a", text(5000))}),
                                      iw::symlink("link", "motd")});
  emit("baseline", iw::write_image(root), inflated_by(root), 0);
}

void nesting() {
  // Paths have no limit of their own: the walk's stack holds the chain.
  emit("nesting-100000", chain(100000, 1), 0, 0);
}

void loop() {
  // 1000 levels down, the last directory leads back to the root's list.
  emit("loop-at-depth-1000", chain(1000, 1, 0), 0, 4);
}

void shared_lists() {
  // Two entries in every list lead to the same next list: 2^40 paths
  // through 40 lists, unless shared lists are caught.
  emit("shared-lists-2^40", chain(40, 2), 0, 4);
}

// A filesystem of a kilobyte at the start of a 4 GiB partition, its lists
// shared as above: 2^27 entries to walk, 2 GiB of them, which fit the
// partition's length but not the filesystem's stated size.
void sparse_partition() {
  const std::string path = out_dir + "/sparse-partition-4GiB.img";
  iw::save(chain(26, 2), path);
  if (truncate(path.c_str(), off_t(4) << 30) != 0)
    throw std::runtime_error("cannot extend " + path);
  std::printf("sparse-partition-4GiB\t%s\t0\t4\n", path.c_str());
}

void wide(unsigned count) {
  iw::entry root = iw::directory("", {});
  root.children.reserve(count);
  char name[16];
  for (unsigned i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f%06u", i);
    root.children.push_back(iw::file(name, ""));
  }
  emit("wide-" + std::to_string(count), iw::write_image(root), 0, 0);
}

void shared_data(unsigned files) {
  const std::string data = text(1 << 20);
  iw::entry root = iw::directory("", {});
  char name[16];
  for (unsigned i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "f%04u", i);
    root.children.push_back(iw::file(name, data));
  }
  iw::options opts;
  opts.share_data = true;
  emit("shared-" + std::to_string(files) + "x1MiB", iw::write_image(root, opts), inflated_by(root),
       0);
}

void largest_file() {
  iw::entry root = iw::directory("", {iw::file("big", text(0xFFFFFF))});
  emit("largest-file-16MiB", iw::write_image(root), inflated_by(root), 0);
}

// Twelve of the largest files, none alike and none compressible: an image
// of 192 MiB, whose length alone must not show in the memory of a run.
void large_image() {
  iw::entry root = iw::directory("", {});
  for (unsigned i = 0; i < 12; ++i)
    root.children.push_back(iw::file("f" + std::to_string(i), noise(0xFFFFFF, i + 1)));
  iw::options opts;
  opts.level = 1;
  emit("large-image-192MiB", iw::write_image(root, opts), inflated_by(root), 0);
}

// `depth` directories nested in the root, every name 252 bytes long, each
// level with 200 files and a link whose target is 252 bytes too.
iw::entry long_names(unsigned depth) {
  auto level = [](const std::string &name) {
    iw::entry dir = iw::directory(name, {});
    for (unsigned i = 1; i <= 200; ++i) dir.children.push_back(iw::file(long_name(i), "x"));
    dir.children.push_back(iw::symlink(long_name(201), long_name(999)));
    return dir;
  };
  iw::entry inner = level(long_name(0));
  for (unsigned k = 1; k < depth; ++k) {
    iw::entry outer = level(long_name(0));
    outer.children.push_back(std::move(inner));
    inner = std::move(outer);
  }
  iw::entry root = level("");
  root.children.push_back(std::move(inner));
  return root;
}

void longest_names() {
  iw::options opts;
  opts.share_data = true;
  // Each level adds 253 bytes to the path: past 4096 bytes at the 16th
  // directory down, which no path limit of the system stops.
  iw::entry fits = long_names(15);
  emit("names-252-depth-15", iw::write_image(fits, opts), inflated_by(fits), 0);
  iw::entry deeper = long_names(16);
  emit("names-252-depth-16", iw::write_image(deeper, opts), inflated_by(deeper), 0);
}

void pointers_near_4gib() {
  {
    iw::image img = iw::write_image(iw::directory("", {iw::file("f", text(3 * 4096))}));
    iw::put32(img, img.nodes.at("/f").pointers[0], 0xFFFFFFFCu);
    iw::fix_crc(img);
    emit("file-pointer-4GiB", img, 0, 4);
  }
  {
    iw::image img = iw::write_image(iw::directory("", {iw::symlink("l", "target")}));
    iw::put32(img, img.nodes.at("/l").pointers[0], 0xFFFFFFFCu);
    iw::fix_crc(img);
    emit("link-pointer-4GiB", img, 0, 4);
  }
  {
    // 4095 holes, each as cheap to store as it is to fill, then a last
    // pointer that wraps: the largest file there is, for a few KiB.
    iw::image img =
        iw::write_image(iw::directory("", {iw::file("f", std::string(0xFFFFFF, '\0'))}));
    const std::vector<uint32_t> &pointers = img.nodes.at("/f").pointers;
    iw::put32(img, pointers.back(), 0xFFFFFFFCu);
    iw::fix_crc(img);
    emit("holes-then-pointer-4GiB", img, uint64_t(pointers.size() - 1) * 4096, 4);
  }
}

// `count` distinct files of one byte, then 2000 entries that all name one
// file of 16 MiB less a byte: a set of verified files that stops taking
// files once full would have the large file inflated for every entry.
// The small files fill directories of 65,536, as one directory's entries
// are limited to 16 MiB.
void small_files_then_one_large(unsigned count) {
  constexpr unsigned ENTRIES = 2000, PER_DIRECTORY = 65536;
  iw::entry root = iw::directory("", {});
  char name[16];
  for (unsigned i = 0; i < count; ++i) {
    if (i % PER_DIRECTORY == 0) {
      std::snprintf(name, sizeof name, "d%02u", i / PER_DIRECTORY);
      root.children.push_back(iw::directory(name, {}));
      root.children.back().children.reserve(PER_DIRECTORY);
    }
    std::snprintf(name, sizeof name, "s%07u", i);
    root.children.back().children.push_back(iw::file(name, "x"));
  }
  const std::string large = text(0xFFFFFF);
  root.children.push_back(iw::file("b0000", large));
  for (unsigned i = 1; i < ENTRIES; ++i) {
    std::snprintf(name, sizeof name, "b%04u", i);
    root.children.push_back(iw::file(name, ""));
  }
  iw::image img = iw::write_image(root);
  const iw::record first = iw::get_record(img, img.nodes.at("/b0000").record);
  for (unsigned i = 1; i < ENTRIES; ++i) {
    std::snprintf(name, sizeof name, "/b%04u", i);
    iw::set_node(img, name, iw::node_field::offset, first.offset);
    iw::set_node(img, name, iw::node_field::size, first.size);
  }
  iw::fix_crc(img);
  // Counted per entry, as for the other images of shared data.
  emit("small-" + std::to_string(count) + "+2000x16MiB", img,
       count + uint64_t(ENTRIES) * large.size(), 0);
}

// 65,537 distinct files of three blocks, one more than a set of 65,536
// files holds, then 100,000 entries that cycle over the first 16,385 of
// them: a set that forgets the oldest files when full would have every
// cycling entry inflated again.
void cycling() {
  constexpr unsigned FILES = 65537, CYCLED = 16385, ENTRIES = 100000;
  const std::string data = text(2 * 4096 + 100);
  iw::entry root = iw::directory("", {});
  root.children.reserve(FILES + ENTRIES);
  char name[16];
  for (unsigned i = 0; i < FILES; ++i) {
    std::snprintf(name, sizeof name, "f%05u", i);
    root.children.push_back(iw::file(name, data));
  }
  for (unsigned i = 0; i < ENTRIES; ++i) {
    std::snprintf(name, sizeof name, "c%06u", i);
    root.children.push_back(iw::file(name, ""));
  }
  iw::options opts;
  opts.level = 1;
  iw::image img = iw::write_image(root, opts);
  for (unsigned i = 0; i < ENTRIES; ++i) {
    std::snprintf(name, sizeof name, "/f%05u", i % CYCLED);
    const iw::record file = iw::get_record(img, img.nodes.at(name).record);
    std::snprintf(name, sizeof name, "/c%06u", i);
    iw::set_node(img, name, iw::node_field::offset, file.offset);
    iw::set_node(img, name, iw::node_field::size, file.size);
  }
  iw::fix_crc(img);
  emit("cycling-65537+100000", img, uint64_t(FILES + ENTRIES) * data.size(), 0);
}

// Where a set of 2^18 places that mixed a one-block file's table position
// alone, with no key, put the file: one that does not know the mix of a
// run must not be crowded by positions an image chose against it.
uint32_t unkeyed_place(uint32_t table) {
  uint32_t at = table ^ 2654435761u;
  at = (at ^ at >> 16) * 0x85ebca6bu;
  at = (at ^ at >> 13) * 0xc2b2ae35u;
  return (at ^ at >> 16) & ((1u << 18) - 1);
}

// `count` one-byte files, each of one block of its own, their tables laid
// again from the first data position on, in walk order: with `crowded`, at
// the first positions whose unkeyed places lie in the first eighth of the
// set; without, as far apart as `span` bytes of data allow, evenly.
// Returns the bytes the data takes.
uint32_t one_block_files(const std::string &name, unsigned count, bool crowded, uint32_t span) {
  constexpr unsigned PER_DIRECTORY = 65536;
  iw::entry root = iw::directory("", {});
  std::vector<std::string> paths;
  char part[16];
  for (unsigned i = 0; i < count; ++i) {
    if (i % PER_DIRECTORY == 0) {
      std::snprintf(part, sizeof part, "d%02u", i / PER_DIRECTORY);
      root.children.push_back(iw::directory(part, {}));
    }
    std::snprintf(part, sizeof part, "s%07u", i);
    root.children.back().children.push_back(iw::file(part, "x"));
    paths.push_back("/" + root.children.back().name + "/" + part);
  }
  iw::image img = iw::write_image(root);
  const iw::node_place &first = img.nodes.at(paths[0]);
  const uint32_t start = first.data;
  const std::vector<uint8_t> block(img.bytes.begin() + start + 4,
                                   img.bytes.begin() + iw::get32(img, first.pointers[0]));
  img.bytes.resize(start);
  uint32_t end = start;
  for (unsigned i = 0; i < count; ++i) {
    uint32_t table = (end + 3) & ~3u;
    if (crowded)
      while (i > 0 && unkeyed_place(table) >= (1u << 15)) table += 4;
    else
      table = std::max(table, start + uint32_t(uint64_t(span) * i / count) / 4 * 4);
    end = table + 4 + uint32_t(block.size());
    img.bytes.resize(end, 0);
    iw::put32(img, table, end);
    std::copy(block.begin(), block.end(), img.bytes.begin() + table + 4);
    iw::set_node(img, paths[i], iw::node_field::offset, table / 4);
  }
  img.bytes.resize((end + 3) & ~size_t(3), 0);
  iw::set_super(img, iw::super_field::size, uint32_t(img.bytes.size()));
  iw::fix_crc(img);
  emit(name, img, count, 0);
  return end - start;
}

// Files whose table positions crowd the places of a set mixed without a
// key, and as many laid evenly over as many bytes: the two must cost the
// same.
void flood(unsigned count) {
  const std::string name = "flood-" + std::to_string(count);
  uint32_t span = one_block_files(name, count, true, 0);
  one_block_files(name + "-plain", count, false, span);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_adversarial DIR\n");
    return 2;
  }
  out_dir = argv[1];
  try {
    baseline();
    nesting();
    loop();
    shared_lists();
    sparse_partition();
    wide(25000);
    wide(100000);
    shared_data(250);
    shared_data(1000);
    largest_file();
    large_image();
    longest_names();
    pointers_near_4gib();
    small_files_then_one_large(65535);
    small_files_then_one_large(65536);
    small_files_then_one_large(1000000);
    cycling();
    flood(131070);
    flood(524286);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_adversarial: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Writes the benchmark's images with the project's image writer:
//
//   make_bench_image [-b SIZE] large  PATH   about 200 MB of file data in 10,000+ nodes
//   make_bench_image [-b SIZE] small  PATH   the same mix, about 1 MB
//   make_bench_image [-b SIZE] shared PATH   10,000 files that share one 16 MiB file
//
// -b SIZE cuts the file data into blocks of SIZE bytes instead of 4096 (the
// usual page size); the checker then needs the same -b, since an image does
// not record its block size.
// Every byte comes from a fixed pseudo-random sequence and zlib's output is
// deterministic, so the same image comes out on every run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "image_writer.h"

namespace iw = image_writer;

namespace {

constexpr uint32_t MAX_FILE = 0xFFFFFF;  // the format's 24-bit size field

// splitmix64: small, fast and the same everywhere.
struct random_bytes {
  uint64_t s;
  explicit random_bytes(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// Lines made of phrases from a small fixed set, with a skewed choice and
// some numbers: zlib level 6 packs this at roughly 3:1 in 4096-byte blocks,
// like source code or logs.
std::string text(random_bytes &r, size_t length) {
  static std::vector<std::string> phrases;
  auto skewed = [](random_bytes &g, uint32_t n, int draws) {
    uint32_t low = g.below(n);
    for (int i = 1; i < draws; ++i) low = std::min(low, g.below(n));
    return low;
  };
  if (phrases.empty()) {
    random_bytes w(7);
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) {
      std::string word;
      size_t n = 2 + w.below(9);
      for (size_t j = 0; j < n; ++j) word += char('a' + w.below(26));
      words.push_back(word);
    }
    for (int i = 0; i < 100; ++i) {
      std::string phrase(4 * w.below(3), ' ');
      size_t n = 2 + w.below(5);
      for (size_t j = 0; j < n; ++j) phrase += (j ? " " : "") + words[skewed(w, 1000, 2)];
      phrases.push_back(phrase);
    }
  }
  std::string out;
  out.reserve(length + 80);
  while (out.size() < length) {
    out += phrases[skewed(r, 100, 3)];
    uint32_t sep = r.below(4);
    out += sep == 0 ? "\n" : sep == 1 ? ", " : " ";
    if (sep == 2) out += std::to_string(r.below(100)) + " ";
  }
  out.resize(length);
  return out;
}

std::string noise(random_bytes &r, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; i += 8) {
    uint64_t v = r.next();
    std::memcpy(&out[i], &v, length - i < 8 ? length - i : 8);
  }
  return out;
}

// Text broken by long runs of zeros, some of whole blocks (stored as holes),
// some starting or ending inside a block.
std::string sparse(random_bytes &r, size_t length) {
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    out += text(r, 500 + r.below(6000));
    out.append(4096 * (1 + r.below(6)) + r.below(3000), '\0');
  }
  out.resize(length);
  return out;
}

struct tree_maker {
  random_bytes r{20240601};
  uint64_t bytes = 0;
  size_t nodes = 0;

  iw::entry add_file(const std::string &name, std::string data) {
    bytes += data.size();
    ++nodes;
    return iw::file(name, data);
  }

  // `scale` 1 gives the large image; the small one divides sizes and counts.
  iw::entry build(unsigned scale) {
    std::vector<iw::entry> top;
    // Nested directories holding many small files and links.
    unsigned groups = 40 / scale + 1;
    for (unsigned g = 0; g < groups; ++g) {
      std::vector<iw::entry> subdirs;
      for (unsigned d = 0; d < 6; ++d) {
        std::vector<iw::entry> files;
        unsigned count = 40 / scale + 2;
        for (unsigned f = 0; f < count; ++f) {
          size_t size = 50 + r.below(f % 5 == 0 ? 12000 : 3000);
          std::string data = f % 9 == 0 ? noise(r, size) : text(r, size);
          files.push_back(add_file("f" + std::to_string(f) + ".txt", data));
        }
        for (unsigned l = 0; l < 3; ++l) {
          files.push_back(
              iw::symlink("link" + std::to_string(l),
                          "../d" + std::to_string(d) + "/f" + std::to_string(l) + ".txt"));
          ++nodes;
        }
        std::vector<iw::entry> deeper = {
            iw::directory("deep", {iw::directory("deeper", {add_file("note", text(r, 700))})})};
        nodes += 2;
        files.push_back(iw::directory("sub", deeper));
        ++nodes;
        subdirs.push_back(iw::directory("d" + std::to_string(d), files));
        ++nodes;
      }
      top.push_back(iw::directory("group" + std::to_string(g), subdirs));
      ++nodes;
    }
    // Medium files of text, noise and zero runs.
    std::vector<iw::entry> medium;
    unsigned medium_count = scale == 1 ? 480 : 14;
    for (unsigned i = 0; i < medium_count; ++i) {
      size_t size = (64 << 10) + r.below(400 << 10) / scale;
      std::string data = i % 3 == 0 ? noise(r, size) : i % 3 == 1 ? sparse(r, size) : text(r, size);
      medium.push_back(add_file("m" + std::to_string(i), data));
    }
    top.push_back(iw::directory("medium", medium));
    ++nodes;
    // Files at and near the format's size limit.
    if (scale == 1) {
      std::vector<iw::entry> big;
      big.push_back(add_file("text_max", text(r, MAX_FILE)));
      big.push_back(add_file("mixed", text(r, MAX_FILE / 2) + noise(r, MAX_FILE / 2 - 4097)));
      big.push_back(add_file("sparse", sparse(r, MAX_FILE - 1)));
      top.push_back(iw::directory("big", big));
      ++nodes;
    }
    ++nodes;  // the root
    return iw::directory("", top);
  }
};

iw::image shared_image(const iw::options &opts) {
  // One 16 MiB file written once; the others are made empty and then
  // pointed at its data, so the writer need not hold 10,000 copies.
  random_bytes r(99);
  std::string data = text(r, MAX_FILE / 2) + noise(r, MAX_FILE / 4) + text(r, MAX_FILE / 4);
  std::vector<iw::entry> files;
  files.push_back(iw::file("original", data));
  for (int i = 1; i < 10000; ++i) files.push_back(iw::file("copy" + std::to_string(i), ""));
  iw::image img = iw::write_image(iw::directory("", {iw::directory("d", files)}), opts);
  uint32_t offset = img.nodes.at("/d/original").data / 4;
  for (int i = 1; i < 10000; ++i) {
    std::string path = "/d/copy" + std::to_string(i);
    iw::set_node(img, path, iw::node_field::size, uint32_t(data.size()));
    iw::set_node(img, path, iw::node_field::offset, offset);
  }
  iw::fix_crc(img);
  return img;
}

const char USAGE[] = "usage: make_bench_image [-b SIZE] large|small|shared PATH\n";

// A power of two, since the checker's read window works only with one, from
// 4096 to 1 MiB, the sizes pages come in.
bool parse_block_size(const char *text, uint32_t &out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v < 4096 || v > (1ul << 20) || (v & (v - 1)) != 0)
    return false;
  out = uint32_t(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  iw::options opts;
  int first = 1;
  if (argc == 5 && std::strcmp(argv[1], "-b") == 0) {
    if (!parse_block_size(argv[2], opts.block_size)) {
      std::fprintf(stderr, "make_bench_image: bad block size %s (a power of two, 4096 to 1 MiB)\n",
                   argv[2]);
      return 2;
    }
    first = 3;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "%s", USAGE);
    return 2;
  }
  const char *kind_arg = argv[first], *path = argv[first + 1];
  try {
    std::string kind = kind_arg;
    iw::image img;
    if (kind == "shared") {
      img = shared_image(opts);
      std::printf("%s: 10001 nodes sharing one file of %u bytes, image %zu bytes\n", path, MAX_FILE,
                  img.bytes.size());
    } else if (kind == "large" || kind == "small") {
      tree_maker maker;
      iw::entry root = maker.build(kind == "large" ? 1 : 200);
      img = iw::write_image(root, opts);
      std::printf("%s: %zu nodes, %llu bytes of file data, %u-byte blocks, image %zu bytes "
                  "(%.2f:1)\n",
                  path, maker.nodes, (unsigned long long)maker.bytes, opts.block_size,
                  img.bytes.size(), double(maker.bytes) / double(img.bytes.size()));
    } else {
      std::fprintf(stderr, "make_bench_image: unknown kind %s\n", kind_arg);
      return 2;
    }
    iw::save(img, path);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_bench_image: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The floor of a check: with the image already in memory, only the work
// that no checker can skip -- the CRC-32 of the covered range and the
// inflation of every stored block, with the same libraries and settings as
// the checker (zlib inflates, through the checker's own block_stream.cpp;
// the CRC-32 and the blocks' Adler-32 are libdeflate's when the checker
// was built with it) -- timed on its own.
//
//   floor [-l] IMAGE   prints "floor_ns N cpu_ns N blocks N bytes_out N crc X crc_ns N"
//
// crc_ns is the CRC-32's part of floor_ns: the rest, the inflation, is
// what worker threads can share, the CRC is not.
//
// -l inflates with libdeflate instead (when built with it), to show what
// that engine would give; the checker does not use it for blocks.
//
// The tree is walked as the checker walks it, so every file's blocks are
// inflated once per file that names them.  Little-endian images with
// 4096-byte blocks only: those are what the benchmark writes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#ifdef QUORBIN_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "walk.h"

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr uint32_t OUT = 2 * BLOCK;

std::vector<unsigned char> image;
unsigned char out[OUT];
uint64_t blocks, bytes_out;
#ifdef QUORBIN_LIBDEFLATE
bool with_libdeflate;
libdeflate_decompressor *fast;
#endif
z_stream stream;

uint32_t word(uint32_t at) {
  uint32_t w;
  std::memcpy(&w, image.data() + at, 4);
  return w;
}

void inflate_one(uint32_t from, uint32_t to) {
  size_t produced = 0;
#ifdef QUORBIN_LIBDEFLATE
  if (with_libdeflate) {
    size_t used;
    if (libdeflate_zlib_decompress_ex(fast, image.data() + from, to - from, out, OUT, &used,
                                      &produced) != LIBDEFLATE_SUCCESS) {
      std::fprintf(stderr, "floor: bad block at %u\n", from);
      std::exit(1);
    }
    ++blocks;
    bytes_out += produced;
    return;
  }
#endif
  inflateReset(&stream);
  uint32_t made = 0;
  if (inflate_block_stream(&stream, image.data() + from, to - from, out, OUT, &made) !=
      Z_STREAM_END) {
    std::fprintf(stderr, "floor: bad block at %u\n", from);
    std::exit(1);
  }
  produced = made;
  ++blocks;
  bytes_out += produced;
}

void walk(uint32_t entries, uint32_t size) {
  uint32_t at = entries, end = entries + size;
  while (at < end) {
    uint32_t w0 = word(at), w1 = word(at + 4), w2 = word(at + 8);
    uint32_t mode = w0 & 0xFFFF, node_size = w1 & 0xFFFFFF;
    uint32_t names = (w2 & 0x3F) * 4, offset = (w2 >> 6) * 4;
    if ((mode & 0xF000) == 0x4000) {
      if (node_size != 0) walk(offset, node_size);
    } else if ((mode & 0xF000) == 0x8000 && node_size != 0) {
      uint32_t count = (node_size + BLOCK - 1) / BLOCK;
      uint32_t data = offset + 4 * count;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t pointer = word(offset + 4 * i);
        if (pointer != data) inflate_one(data, pointer);
        data = pointer;
      }
    } else if ((mode & 0xF000) == 0xA000) {
      inflate_one(offset + 4, word(offset));
    }
    at += 12 + names;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "-l") == 0) {
#ifdef QUORBIN_LIBDEFLATE
    with_libdeflate = true;
    ++argv;
    --argc;
#else
    std::fprintf(stderr, "floor: built without libdeflate\n");
    return 2;
#endif
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor [-l] IMAGE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  image.resize(size_t(st.st_size));
  for (size_t got = 0; got < image.size();) {
    ssize_t n = read(fd, image.data() + got, image.size() - got);
    if (n <= 0) {
      std::perror(argv[1]);
      return 1;
    }
    got += size_t(n);
  }
  close(fd);
  if (image.size() < 76 || word(0) != 0x28CD3D45) {
    std::fprintf(stderr, "floor: not a little-endian image with its superblock at 0\n");
    return 1;
  }
  open_block_stream(&stream);
#ifdef QUORBIN_LIBDEFLATE
  fast = libdeflate_alloc_decompressor();
#endif

  timespec start, stop, cpu_start, cpu_stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
  uint32_t size = word(4);
  std::memset(image.data() + 32, 0, 4);
#ifdef QUORBIN_LIBDEFLATE
  uint32_t crc = libdeflate_crc32(0, image.data(), size);
#else
  uint32_t crc = uint32_t(crc32_z(crc32(0, nullptr, 0), image.data(), size));
#endif
  timespec summed;
  clock_gettime(CLOCK_MONOTONIC, &summed);
  uint32_t root = word(64 + 8);
  walk((root >> 6) * 4, word(64 + 4) & 0xFFFFFF);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_stop);
  clock_gettime(CLOCK_MONOTONIC, &stop);

  auto ns = [](const timespec &a, const timespec &b) {
    return (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
  };
  std::printf("floor_ns %lld cpu_ns %lld blocks %llu bytes_out %llu crc %08x crc_ns %lld\n",
              ns(start, stop), ns(cpu_start, cpu_stop), (unsigned long long)blocks,
              (unsigned long long)bytes_out, crc, ns(start, summed));
  return 0;
}

// Writes the sample image that the README's examples run on:
//
//   make_image samples/sample.cramfs
//
// The tree is fixed and zlib output is deterministic, so the same bytes
// come out on every run; the image can be remade whenever the writer
// changes without the examples drifting.

#include <cstdio>
#include <exception>
#include <string>

#include "image_writer.h"

namespace iw = image_writer;

namespace {

// Enough numbered lines to fill several 4096-byte blocks, so the sample
// shows a file read block by block.
std::string long_text() {
  std::string text;
  for (int line = 1; line <= 300; ++line) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%03d: the quick brown fox jumps over the lazy dog\n",
                  line);
    text += buffer;
  }
  return text;
}

// A first block of text, one whole block of zeros (stored as a hole) and a
// short tail.
std::string sparse_text() {
  std::string head = "header of a file with a hole in its second block\n";
  std::string block(4096, '\0');
  block.replace(0, head.size(), head);
  return block + std::string(4096, '\0') + "tail after the hole\n";
}

iw::entry sample_tree() {
  using iw::directory;
  using iw::file;
  return directory("", {
                           directory("etc",
                                     {
                                         file("hostname", "sample\n"),
                                         file("motd", "Welcome to the sample cramfs image.\n"),
                                     }),
                           directory("usr",
                                     {
                                         directory("share",
                                                   {
                                                       directory("doc",
                                                                 {
                                                                     file("LINES.txt", long_text()),
                                                                 }),
                                                   }),
                                     }),
                           directory("var",
                                     {
                                         directory("empty", {}),
                                         file("sparse.dat", sparse_text()),
                                     }),
                           file("empty", ""),
                           iw::symlink("motd", "etc/motd"),
                           iw::fifo("pipe"),
                       });
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    iw::options opts;  // little-endian, version 2, block size 4096
    iw::save(iw::write_image(sample_tree(), opts), argv[1]);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
  return 0;
}

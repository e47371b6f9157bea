// Applies the checksum fix-up of the fixcrc driver to files in place:
//
//   fix_crc FILE...
//
// so that the kept corpus of that driver holds plain images that the
// installed program checks exactly as the driver had the checker see them.

#include <cstdio>
#include <vector>

#include "../tests/image_writer.h"

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    FILE *file = std::fopen(argv[i], "r+b");
    if (file == nullptr) {
      std::perror(argv[i]);
      status = 1;
      continue;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
    image_writer::fix_crc(bytes.data(), bytes.size());
    std::rewind(file);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
      std::perror(argv[i]);
      status = 1;
    }
  }
  return status;
}

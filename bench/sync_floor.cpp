// What syncing every file of a tree costs on a disk before any inflating:
// copies a tree as an extraction makes it, every regular file written
// once, synced with fsync and closed, by THREADS threads side by side.
//
//   bench_sync_floor THREADS SOURCE TARGET
//
// The files go in groups of THREADS, as the extractor's files in flight
// do: every thread makes and writes one file of the group and starts its
// writeback, then all sync theirs, then the next group.  Syncs while
// files are made slow ext4 without a journal down many times over where
// inodes were freed in the last minutes (its allocator passes over each
// of them), as when the tree of the last run was just removed; so no file
// is made while another is synced.
//
// The directories and symbolic links are made first by the main thread,
// in walk order; TARGET must not exist.  Owners, modes and times are not
// copied: the figure is the floor of the writes and syncs alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string source, target;
std::vector<std::string> files;  // paths below the source
size_t thread_count;
pthread_barrier_t group_made, group_synced;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "bench_sync_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int note_entry(const char *path, const struct stat *st, int type, FTW *) {
  std::string below = path + source.size();
  std::string made = target + below;
  if (type == FTW_D) {
    if (mkdir(made.c_str(), 0755) != 0) fail(made);
  } else if (type == FTW_SL) {
    std::vector<char> link(size_t(st->st_size) + 1);
    ssize_t length = readlink(path, link.data(), link.size());
    if (length < 0) fail(path);
    link[size_t(length)] = '\0';
    if (symlink(link.data(), made.c_str()) != 0) fail(made);
  } else if (type == FTW_F && S_ISREG(st->st_mode)) {
    files.push_back(below);
  }
  return 0;
}

// Made and written, its writeback started; -1 past the last file.
int make_file(size_t index, std::vector<char> &buffer) {
  if (index >= files.size()) return -1;
  std::string from = source + files[index], to = target + files[index];
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) fail(to);
  off_t at = 0;
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0) fail(from);
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      ssize_t written = pwrite(out, buffer.data() + put, size_t(got - put), at);
      if (written < 0) fail(to);
      put += written;
      at += written;
    }
  }
  sync_file_range(out, 0, at, SYNC_FILE_RANGE_WRITE);
  close(in);
  return out;
}

void *copy_files(void *number) {
  std::vector<char> buffer(size_t(64) << 10);
  for (size_t group = 0; group < files.size(); group += thread_count) {
    int fd = make_file(group + reinterpret_cast<size_t>(number), buffer);
    pthread_barrier_wait(&group_made);
    if (fd >= 0 && (fsync(fd) != 0 || close(fd) != 0)) fail("fsync");
    pthread_barrier_wait(&group_synced);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: bench_sync_floor THREADS SOURCE TARGET\n");
    return 2;
  }
  thread_count = static_cast<size_t>(std::atoi(argv[1]));
  source = argv[2];
  target = argv[3];
  if (nftw(source.c_str(), note_entry, 64, FTW_PHYS) != 0) fail(source);
  std::vector<pthread_t> running(thread_count);
  pthread_barrier_init(&group_made, nullptr, static_cast<unsigned>(thread_count));
  pthread_barrier_init(&group_synced, nullptr, static_cast<unsigned>(thread_count));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, size_t(64) << 10);
  for (size_t i = 0; i < thread_count; ++i)
    if (pthread_create(&running[i], &attributes, copy_files, reinterpret_cast<void *>(i)) != 0)
      fail("pthread_create");
  for (pthread_t &t : running) pthread_join(t, nullptr);
  return 0;
}

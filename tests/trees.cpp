/*
 * Turns a tree on disk into text, so that two states of it can be compared as strings. The
 * recursion starts with an empty relative path, and each step writes its node's line to one shared
 * stream before it descends, so a directory comes before its contents.
 */
#include "trees.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "run_vorndel.h"

image_writer::entry owned(image_writer::entry e, uint16_t uid, uint8_t gid) {
  e.uid = uid;
  e.gid = gid;
  return e;
}

namespace {

// The nanoseconds carry no leading zeros: 1 s and 5 ns give "1.5", a pair of counts and not a
// decimal fraction.
std::string time_of(const struct timespec &t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

void describe_below(const std::string &top, const std::string &below, const tree_view &view,
                    std::ostringstream &out) {
  const std::string path = top + below;
  out << (below.empty() ? "." : below);
  // The status is taken before anything is read.
  struct stat st;
  // lstat describes a link itself, so a link to a directory is never descended into.
  if (::lstat(path.c_str(), &st) != 0) {
    out << " absent\n";
    return;
  }
  const bool dir = S_ISDIR(st.st_mode), link = S_ISLNK(st.st_mode);
  // The mode includes the type bits, 40755 for a 0755 directory; std::dec keeps the later numbers
  // decimal.
  out << " " << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
  if (!dir || view.made_times) out << " size " << st.st_size;
  if (S_ISREG(st.st_mode) && view.data != tree_view::size_only) {
    const std::string data = read_without_atime(path);
    if (view.data == tree_view::bytes)
      out << " [" << data << "]";
    else
      out << " hash " << std::hash<std::string>()(data);
  }
  if (link) out << " -> " << link_target(path);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) out << " device " << st.st_rdev;
  if (view.access_times && (!link || view.made_times)) out << " atime " << time_of(st.st_atim);
  if (!(dir || link) || view.made_times) out << " mtime " << time_of(st.st_mtim);
  if (view.change_times) out << " ctime " << time_of(st.st_ctim) << " links " << st.st_nlink;
  out << "\n";
  if (dir)
    for (const std::string &name : names_without_atime(path))
      describe_below(top, below + "/" + name, view, out);
}

}  // namespace

std::string describe_tree(const std::string &path, const tree_view &view) {
  std::ostringstream out;
  describe_below(path, "", view, out);
  return out.str();
}

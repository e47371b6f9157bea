// Names from the image on a terminal and on a pipe.  Hostile names carry
// escape sequences (window title, clear screen, hidden text), a newline that
// forges a listing line, DEL, broken UTF-8, a backslash and characters that
// show as nothing or change how the text around them shows.  On a terminal
// (a pseudo-terminal here) the listing and the messages show every such
// byte as a backslash and three octal digits and a backslash as two, and no
// control byte of a name reaches the terminal; other printable UTF-8 passes
// in a UTF-8 locale.  On a pipe the bytes are exactly those stored.  Each
// stream is judged on its own: a terminal on one does not change the other.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace {

namespace iw = image_writer;

// A pseudo-terminal in raw mode, so that what the program writes arrives
// byte for byte ("\n" is not turned into "\r\n").
struct terminal {
  int master = -1;
  int slave = -1;

  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char *name = ptsname(master);
    if (name == nullptr) return false;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode;
    if (slave < 0 || tcgetattr(slave, &mode) != 0) return false;
    cfmakeraw(&mode);
    return tcsetattr(slave, TCSANOW, &mode) == 0;
  }

  // Everything the program wrote, once it has ended: with the last slave
  // closed the master reads what is left and then fails with EIO.
  std::string received() {
    ::close(slave);
    slave = -1;
    std::string bytes;
    char buffer[4096];
    for (;;) {
      pollfd p = {master, POLLIN, 0};
      int ready = poll(&p, 1, 10000);
      if (ready == 0) {
        ADD_FAILURE() << "the terminal never reported its end";
        return bytes;
      }
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return bytes;
      bytes.append(buffer, size_t(n));
    }
  }

  ~terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

#define OPEN_TERMINAL(t)                                                                           \
  do {                                                                                             \
    if (!(t).open()) GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);                    \
  } while (0)

bool utf8_locale_available() {
  locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (l == locale_t(0)) return false;
  freelocale(l);
  return true;
}

// The locale of the runs: UTF-8 where the system has it.
std::vector<std::string> locale_env() {
  return {utf8_locale_available() ? "LC_ALL=C.UTF-8" : "LC_ALL=C"};
}

struct hostile_name {
  std::string stored;
  std::string shown;  // on a terminal
};

const std::vector<hostile_name> &hostile_names() {
  static const std::vector<hostile_name> names = [] {
    std::vector<hostile_name> n = {
        {"\033]0;owned\007", "\\033]0;owned\\007"},
        {"\033[2J", "\\033[2J"},
        {"\033[8mhidden", "\\033[8mhidden"},
        {"x\nf 0644         1     0:0   /etc/shadow",
         "x\\012f 0644         1     0:0   /etc/shadow"},
        {"rub\177out", "rub\\177out"},
        {"tab\there", "tab\\011here"},
        {"bad\377byte", "bad\\377byte"},
        {"cut\303", "cut\\303"},
        // A C1 control is no printable character in any locale.
        {"nel\302\205", "nel\\302\\205"},
        {"back\\slash", "back\\\\slash"},
        // A newline forging a message of its own.
        {"x\nvorndel: nothing wrong", "x\\012vorndel: nothing wrong"},
    };
    if (utf8_locale_available()) {
      n.push_back({"p\303\244iv\303\244 \345\220\215", "p\303\244iv\303\244 \345\220\215"});
      // Printable to the locale, but shown as nothing or reordering what
      // follows: a right-to-left override makes this "invoiceexe.pdf".
      n.push_back({"invoice\342\200\256fdp.exe", "invoice\\342\\200\\256fdp.exe"});
      // The other embeddings and overrides, the isolates and the marks.
      n.push_back({"\342\200\252\342\200\253\342\200\254\342\200\255\342\201\246\342\201\247\342"
                   "\201\250\342\201\251"
                   "\342\200\216\342\200\217\330\234",
                   "\\342\\200\\252\\342\\200\\253\\342\\200\\254\\342\\200\\255\\342\\201\\246\\34"
                   "2\\201\\247"
                   "\\342\\201\\250\\342\\201\\251\\342\\200\\216\\342\\200\\217\\330\\234"});
      // Zero-width space, joiner and non-joiner, word joiner, byte order mark.
      n.push_back(
          {"z\342\200\213\342\200\214\342\200\215\342\201\240\357\273\277w",
           "z\\342\\200\\213\\342\\200\\214\\342\\200\\215\\342\\201\\240\\357\\273\\277w"});
      // Tag characters, first and last.
      n.push_back(
          {"tag\363\240\200\200\363\240\201\277", "tag\\363\\240\\200\\200\\363\\240\\201\\277"});
      // Their printable neighbours pass: a hyphen, superscript zero.
      n.push_back({"near\342\200\220\342\201\260", "near\342\200\220\342\201\260"});
    }
    return n;
  }();
  return names;
}

std::string shown(const hostile_name &n, bool on_terminal) {
  return on_terminal ? n.shown : n.stored;
}

// The listing line of the node stored at `key`, with `name` as shown.
std::string listing_line(const iw::image &img, const std::string &key, char kind,
                         const std::string &name) {
  iw::record r = iw::get_record(img, img.nodes.at(key).record);
  char head[64];
  snprintf(head, sizeof head, "%c %04o %9d %5d:%-3d ", kind, r.mode & 07777, int(r.size),
           int(r.uid), int(r.gid));
  return head + name + "\n";
}

// A byte that would steer a terminal: a control byte but the line end, or DEL.
bool steers_terminal(const std::string &bytes) {
  for (unsigned char c : bytes)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  return false;
}

// Every hostile name as a file, one as a directory holding a file, and a
// link whose target is hostile.
struct listed_tree {
  iw::image img;
  const hostile_name link_target{"\033[2J\033]0;t\007", "\\033[2J\\033]0;t\\007"};
  const hostile_name dir_name{"d\033[8m", "d\\033[8m"};

  listed_tree() {
    std::vector<iw::entry> top;
    for (const hostile_name &n : hostile_names()) top.push_back(iw::file(n.stored, "x"));
    top.push_back(iw::directory(dir_name.stored, {iw::file(hostile_names()[4].stored, "y")}));
    top.push_back(iw::symlink("link", link_target.stored));
    img = iw::write_image(iw::directory("", top));
  }

  std::string listing(bool on_terminal) const {
    std::string lines = listing_line(img, "", 'd', "/");
    for (const hostile_name &n : hostile_names())
      lines += listing_line(img, "/" + n.stored, 'f', "/" + shown(n, on_terminal));
    const hostile_name &inner = hostile_names()[4];
    lines += listing_line(img, "/" + dir_name.stored, 'd', "/" + shown(dir_name, on_terminal));
    lines += listing_line(img, "/" + dir_name.stored + "/" + inner.stored, 'f',
                          "/" + shown(dir_name, on_terminal) + "/" + shown(inner, on_terminal));
    lines += listing_line(img, "/link", 'l', "/link -> " + shown(link_target, on_terminal));
    return lines;
  }
};

TEST(TerminalNames, ListingShowsEscapesOnATerminalAndStoredBytesOnAPipe) {
  listed_tree tree;
  temp_dir dir;
  const std::string image = dir / "img";
  iw::save(tree.img, image);
  const std::string expected_tail = image + ": OK\n";

  terminal t;
  OPEN_TERMINAL(t);
  run_options on_terminal;
  on_terminal.out = on_terminal.err = run_options::descriptor;
  on_terminal.out_fd = on_terminal.err_fd = t.slave;
  on_terminal.env = locale_env();
  on_terminal.time_limit = 20;
  run_result r = run_vorndel({"-v", "--extract", image}, on_terminal);
  std::string screen = t.received();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(screen, "cramfs endianness is little\n" + tree.listing(true) + expected_tail);
  EXPECT_FALSE(steers_terminal(screen));

  run_options on_pipe;
  on_pipe.env = locale_env();
  on_pipe.time_limit = 20;
  r = run_vorndel({"-v", "--extract", image}, on_pipe);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "cramfs endianness is little\n" + tree.listing(false) + expected_tail);
}

// Characters the locale calls printable that show as nothing or change how
// the text around them shows: Unicode's default-ignorable code points and
// its format characters.  A row for each range the program escapes, with
// code points of it (its first and last at least) and the printable
// characters just outside it, where there are any, which must pass.
struct hidden_range {
  std::vector<char32_t> hidden;
  std::vector<char32_t> neighbours;
};

const std::vector<hidden_range> hidden_ranges = {
    {{0x00AD}, {0x00AC, 0x00AE}},
    {{0x034F}, {0x034E, 0x0350}},
    {{0x0600, 0x0605}, {0x0606}},
    {{0x061C}, {0x061B, 0x061D}},
    {{0x06DD}, {0x06DC, 0x06DE}},
    {{0x070F}, {0x0710}},
    {{0x0890, 0x0891}, {}},
    {{0x08E2}, {0x08E1, 0x08E3}},
    {{0x115F, 0x1160}, {0x115E, 0x1161}},
    {{0x17B4, 0x17B5}, {0x17B3, 0x17B6}},
    {{0x180B, 0x180E, 0x180F}, {0x180A, 0x1810}},
    {{0x200B, 0x200F}, {0x200A, 0x2010}},
    {{0x202A, 0x202E}, {0x202F}},
    {{0x2060, 0x206F}, {0x205F, 0x2070}},
    {{0x3164}, {0x3163, 0x3165}},
    {{0xFE00, 0xFE0F}, {0xFDFF, 0xFE10}},
    {{0xFEFF}, {}},
    {{0xFFA0}, {0xFF9F, 0xFFA1}},
    {{0xFFF0, 0xFFF9, 0xFFFB}, {0xFFFC}},
    {{0x110BD}, {0x110BC, 0x110BE}},
    {{0x110CD}, {}},
    {{0x13430, 0x1343F}, {}},
    {{0x1BCA0, 0x1BCA3}, {0x1BC9F}},
    {{0x1D173, 0x1D17A}, {0x1D172, 0x1D17B}},
    {{0xE0000, 0xE0001, 0xE007F, 0xE0100, 0xE01EF, 0xE0FFF}, {}},
};

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) return std::string(1, char(c));
  if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
  }
  return s + char(0x80 | (c & 0x3F));
}

// Each byte of the UTF-8 form of `c` as a backslash and three octal digits.
std::string octal_escapes(char32_t c) {
  std::string s;
  for (unsigned char byte : utf8(c)) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\%03o", byte);
    s += escape;
  }
  return s;
}

// One file a row, named for it; then a name with a slash that holds every
// hidden code point, which ends the run with a message.
TEST(TerminalNames, InvisibleAndFormatCharactersAreEscapedOnATerminal) {
  if (!utf8_locale_available()) GTEST_SKIP() << "no C.UTF-8 locale";
  std::vector<iw::entry> top;
  std::vector<hostile_name> names;
  hostile_name refused{"", ""};
  for (const hidden_range &row : hidden_ranges) {
    hostile_name n{"x", "x"};
    for (char32_t c : row.hidden) {
      n.stored += utf8(c);
      n.shown += octal_escapes(c);
      refused.stored += utf8(c);
      refused.shown += octal_escapes(c);
    }
    n.stored += "y";
    n.shown += "y";
    for (char32_t c : row.neighbours) {
      n.stored += utf8(c);
      n.shown += utf8(c);
    }
    names.push_back(n);
    top.push_back(iw::file(n.stored, "x"));
  }
  top.push_back(iw::fifo(refused.stored + "/x"));
  iw::image img = iw::write_image(iw::directory("", top));
  temp_dir dir;
  iw::save(img, dir / "img");
  const std::string out = dir / "out";

  terminal out_terminal, err_terminal;
  OPEN_TERMINAL(out_terminal);
  OPEN_TERMINAL(err_terminal);
  run_options opt;
  opt.env = {"LC_ALL=C.UTF-8"};
  opt.time_limit = 20;
  opt.out = opt.err = run_options::descriptor;
  opt.out_fd = out_terminal.slave;
  opt.err_fd = err_terminal.slave;
  run_result r = run_vorndel({"-v", "--extract=" + out, dir / "img"}, opt);
  EXPECT_EQ(r.status, 4);
  std::vector<std::string> lines;
  std::string listing = out_terminal.received();
  for (size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(listing.substr(at, end + 1 - at));
  ASSERT_EQ(lines.size(), names.size() + 2) << listing;
  EXPECT_EQ(lines[0], "cramfs endianness is little\n");
  EXPECT_EQ(lines[1], listing_line(img, "", 'd', out));
  for (size_t i = 0; i < names.size(); ++i) {
    char range[48];
    snprintf(range, sizeof range, "U+%04X to U+%04X", unsigned(hidden_ranges[i].hidden.front()),
             unsigned(hidden_ranges[i].hidden.back()));
    SCOPED_TRACE(range);
    EXPECT_EQ(lines[i + 2],
              listing_line(img, "/" + names[i].stored, 'f', out + "/" + names[i].shown));
  }
  EXPECT_EQ(err_terminal.received(),
            "vorndel: invalid filename: " + out + "/" + refused.shown + "/x\n");
}

// A run that ends with a message naming a hostile path; "@" in `message`
// stands for the extraction directory and {N} for hostile name N as shown.
struct message_case {
  const char *what;
  std::function<iw::image()> make;
  int status;
  std::string message;
};

const hostile_name &hn(size_t i) { return hostile_names().at(i); }

std::string expand(const std::string &pattern, const std::string &out, bool on_terminal) {
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '@') {
      text += out;
    } else if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      text += shown(hn(std::stoul(pattern.substr(i + 1, close - i - 1))), on_terminal);
      i = close;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

const std::vector<message_case> &message_cases() {
  static const std::vector<message_case> cases = {
      {"a name with a slash",
       [] {
         return iw::write_image(
             iw::directory("", {iw::file(hn(0).stored + "/../" + hn(6).stored, "x")}));
       },
       4, "vorndel: invalid filename: @/{0}/../{6}\n"},
      // The invalid byte must not replace the system's error text.
      {"a file twice",
       [] {
         return iw::write_image(
             iw::directory("", {iw::file(hn(6).stored, "a"), iw::file(hn(6).stored, "b")}));
       },
       8, "vorndel: cannot open @/{6}: " + system_message(EEXIST) + "\n"},
      {"a directory twice",
       [] {
         return iw::write_image(iw::directory(
             "", {iw::directory(hn(10).stored, {}), iw::directory(hn(10).stored, {})}));
       },
       8, "vorndel: mkdir failed: @/{10}: " + system_message(EEXIST) + "\n"},
      {"a FIFO twice in a hostile directory",
       [] {
         return iw::write_image(iw::directory(
             "", {iw::directory(hn(2).stored, {iw::fifo(hn(9).stored), iw::fifo(hn(9).stored)})}));
       },
       8, "vorndel: mknod failed: @/{2}/{9}: " + system_message(EEXIST) + "\n"},
      {"a link of the wrong size",
       [] {
         iw::image img =
             iw::write_image(iw::directory("", {iw::symlink(hn(4).stored, hn(7).stored)}));
         iw::set_node(img, "/" + hn(4).stored, iw::node_field::size, 99);
         iw::fix_crc(img);
         return img;
       },
       4, "vorndel: size error in symlink: @/{4}\n"},
  };
  return cases;
}

TEST(TerminalNames, MessagesShowEscapesOnATerminalAndStoredBytesOnAPipe) {
  for (const message_case &c : message_cases()) {
    SCOPED_TRACE(c.what);
    for (bool on_terminal : {true, false}) {
      SCOPED_TRACE(on_terminal ? "on a terminal" : "on a pipe");
      temp_dir dir;
      iw::save(c.make(), dir / "img");
      const std::string out = dir / "out";
      terminal t;
      run_options opt;
      opt.env = locale_env();
      opt.time_limit = 20;
      if (on_terminal) {
        OPEN_TERMINAL(t);
        opt.out = opt.err = run_options::descriptor;
        opt.out_fd = opt.err_fd = t.slave;
      }
      run_result r = run_vorndel({"--extract=" + out, dir / "img"}, opt);
      EXPECT_EQ(r.status, c.status);
      std::string received = on_terminal ? t.received() : r.out + r.err;
      EXPECT_EQ(received, expand(c.message, out, on_terminal));
      if (on_terminal) {
        EXPECT_FALSE(steers_terminal(received));
      }
    }
  }
}

// `text` with every `token` in it replaced by `by`.
std::string replaced(std::string text, const std::string &token, const std::string &by) {
  for (size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += by.size())
    text.replace(at, token.size(), by);
  return text;
}

// The image path and the extraction directory are often an uploaded file's
// name: on a terminal every message and line that carries them shows them
// escaped like a name from the image, and on a pipe as typed.
TEST(TerminalNames, TheImagePathAndTheDirectoryAreEscapedOnATerminal) {
  const hostile_name image_name{"up\033]0;owned\007\nload.img",
                                "up\\033]0;owned\\007\\012load.img"};
  const hostile_name dir_name{"x\033[8m\177", "x\\033[8m\\177"};
  const iw::image img = iw::write_image(iw::directory("", {iw::file("a", "x")}));
  enum image_kind { sound, missing, a_directory };
  struct path_case {
    const char *what;
    image_kind image;
    bool out_exists;
    std::vector<std::string> args;  // before the image; <dir> stands for the directory
    std::string preload;
    std::vector<std::string> env;  // <image> stands for the image's path
    int status;
    std::string shown;  // <image> and <dir> as shown
  };
  const std::string listed = "cramfs endianness is little\n" + listing_line(img, "", 'd', "<dir>") +
                             listing_line(img, "/a", 'f', "<dir>/a");
  const std::vector<path_case> cases = {
      {"a sound image, listed",
       sound,
       false,
       {"-v", "--extract=<dir>"},
       "",
       {},
       0,
       listed + "<image>: OK\n"},
      {"no image",
       missing,
       false,
       {},
       "",
       {},
       8,
       "vorndel: cannot open <image>: " + system_message(ENOENT) + "\n"},
      {"a directory as the image",
       a_directory,
       false,
       {},
       "",
       {},
       8,
       "vorndel: not a block device or file: <image>\n"},
      {"the superblock unread",
       sound,
       false,
       {},
       "preload_read_fail.so",
       {"READ_FAIL_IMAGE=<image>"},
       8,
       "vorndel: cannot read <image>: " + system_message(EIO) + "\n"},
      {"the walk's reads failing",
       sound,
       false,
       {"--extract"},
       "preload_read_fail.so",
       {"READ_FAIL_IMAGE=<image>", "READ_FAIL_SIZE=16384"},
       8,
       "vorndel: read romfs failed: " + system_message(EIO) +
           "\nvorndel: <image> could not be read completely: not verified\n"},
      {"a change after the checksum",
       sound,
       false,
       {},
       "preload_change_image.so",
       {"CHANGE_IMAGE=<image>", "CHANGE_BEFORE=munmap", "CHANGE_TRUNCATE=100"},
       8,
       "vorndel: <image> changed while it was checked\n"},
      {"the directory there already",
       sound,
       true,
       {"--extract=<dir>"},
       "",
       {},
       8,
       "vorndel: mkdir failed: <dir>: " + system_message(EEXIST) + "\n"},
  };
  for (const path_case &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool on_terminal : {true, false}) {
      SCOPED_TRACE(on_terminal ? "on a terminal" : "on a pipe");
      temp_dir dir;
      const std::string image = dir / image_name.stored, out = dir / dir_name.stored;
      if (c.image == sound) iw::save(img, image);
      if (c.image == a_directory) {
        ASSERT_EQ(mkdir(image.c_str(), 0755), 0);
      }
      if (c.out_exists) {
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      }
      terminal t;
      run_options opt;
      opt.env = locale_env();
      for (const std::string &setting : c.env)
        opt.env.push_back(replaced(setting, "<image>", image));
      if (!c.preload.empty()) opt.preload = helper_path(c.preload);
      opt.time_limit = 20;
      if (on_terminal) {
        OPEN_TERMINAL(t);
        opt.out = opt.err = run_options::descriptor;
        opt.out_fd = opt.err_fd = t.slave;
      }
      std::vector<std::string> args;
      for (const std::string &arg : c.args) args.push_back(replaced(arg, "<dir>", out));
      args.push_back(image);
      run_result r = run_vorndel(args, opt);
      EXPECT_EQ(r.status, c.status);
      std::string received = on_terminal ? t.received() : r.out + r.err;
      const std::string shown_image = dir / (on_terminal ? image_name.shown : image_name.stored);
      const std::string shown_out = dir / (on_terminal ? dir_name.shown : dir_name.stored);
      EXPECT_EQ(received, replaced(replaced(c.shown, "<image>", shown_image), "<dir>", shown_out));
      if (on_terminal) {
        EXPECT_FALSE(steers_terminal(received));
      }
    }
  }
}

// Standard output and standard error are each escaped only when they are
// a terminal themselves.
TEST(TerminalNames, EachStreamIsJudgedOnItsOwn) {
  const hostile_name &listed = hn(0);
  const hostile_name &refused = hn(3);
  iw::image img = iw::write_image(iw::directory(
      "", {iw::file(listed.stored, "x"), iw::fifo(refused.stored + "/" + listed.stored)}));
  struct streams {
    bool out_on_terminal, err_on_terminal;
  };
  for (streams s :
       {streams{true, false}, streams{false, true}, streams{true, true}, streams{false, false}}) {
    SCOPED_TRACE(std::string("stdout on ") + (s.out_on_terminal ? "a terminal" : "a pipe") +
                 ", stderr on " + (s.err_on_terminal ? "a terminal" : "a pipe"));
    temp_dir dir;
    iw::save(img, dir / "img");
    const std::string out = dir / "out";
    terminal out_terminal, err_terminal;
    run_options opt;
    opt.env = locale_env();
    opt.time_limit = 20;
    if (s.out_on_terminal) {
      OPEN_TERMINAL(out_terminal);
      opt.out = run_options::descriptor;
      opt.out_fd = out_terminal.slave;
    }
    if (s.err_on_terminal) {
      OPEN_TERMINAL(err_terminal);
      opt.err = run_options::descriptor;
      opt.err_fd = err_terminal.slave;
    }
    run_result r = run_vorndel({"-v", "--extract=" + out, dir / "img"}, opt);
    EXPECT_EQ(r.status, 4);
    std::string listing = s.out_on_terminal ? out_terminal.received() : r.out;
    std::string message = s.err_on_terminal ? err_terminal.received() : r.err;
    EXPECT_EQ(listing, "cramfs endianness is little\n" + listing_line(img, "", 'd', out) +
                           listing_line(img, "/" + listed.stored, 'f',
                                        out + "/" + shown(listed, s.out_on_terminal)));
    EXPECT_EQ(message, "vorndel: invalid filename: " + out + "/" +
                           shown(refused, s.err_on_terminal) + "/" +
                           shown(listed, s.err_on_terminal) + "\n");
  }
}

}  // namespace

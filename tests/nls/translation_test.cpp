// The German catalogue as a user meets it.  The program under test is a
// second build that finds its catalogues in the build tree; it runs in a
// de_DE.UTF-8 locale generated for the tests, and every run is compared with
// a run of the same build in the C locale.  Messages, warnings, the help
// text and the block traces come out in German; the listing lines, the frame
// of a bad block size and zlib's own words do not, and no exit status
// changes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "image_writer.h"
#include "run_vorndel.h"

namespace {

namespace iw = image_writer;

run_options german() {
  run_options opt;
  // An empty LANGUAGE, so that a list inherited from the caller cannot
  // choose another catalogue.
  opt.env = {"LC_ALL=de_DE.UTF-8", std::string("LOCPATH=") + NLS_LOCPATH, "LANGUAGE="};
  return opt;
}

run_options english() {
  run_options opt;
  opt.env = {"LC_ALL=C", "LANGUAGE="};
  return opt;
}

run_result run_german(const std::vector<std::string> &args, const std::string &cwd = "") {
  run_options opt = german();
  opt.cwd = cwd;
  return run_vorndel(args, opt);
}

run_result run_english(const std::vector<std::string> &args, const std::string &cwd = "") {
  run_options opt = english();
  opt.cwd = cwd;
  return run_vorndel(args, opt);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// An option and its description, the description starting in the 27th
// character (not byte: "Größe" is wider in UTF-8 than on the screen).
std::string option_line(const std::string &option, const std::string &description) {
  std::string line = option;
  size_t characters = 0;
  for (unsigned char c : option) characters += (c & 0xC0) != 0x80;
  line.append(26 - characters, ' ');
  return line + description + "\n";
}

// A tree with every kind the listing knows, files of several blocks and a
// hole, so that -vv traces blocks of files and of a link.
iw::entry sample_tree() {
  std::string text;
  for (int i = 0; text.size() < 9000; ++i) text += "line " + std::to_string(i) + " of the motd\n";
  return iw::directory(
      "", {
              iw::directory("etc", {iw::file("motd", text), iw::symlink("motd.link", "motd")}),
              iw::file("zeros", std::string(8192, '\0') + "tail"),
              iw::device("tty0", false, 0x0401),
              iw::fifo("pipe"),
          });
}

class GermanCatalogue : public ::testing::Test {
protected:
  std::string save_image(const iw::image &img, const std::string &name = "image.cramfs") {
    std::string path = dir / name;
    iw::save(img, path);
    return path;
  }

  temp_dir dir;
};

TEST_F(GermanCatalogue, TranslatesTheHelpTextButNotTheOptionNamesOfTheTwoColumnLines) {
  run_result r = run_german({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\nAufruf:\n"
                   " vorndel [Optionen] <Datei>\n"
                   "\n"
                   "Ein komprimiertes ROM-Dateisystem prüfen und reparieren.\n"
                   "\nOptionen:\n" +
                       option_line(" -a", "nur zur Kompatibilität, wird ignoriert") +
                       option_line(" -v, --verbose", "ausführlichere Ausgaben") +
                       option_line(" -y", "nur zur Kompatibilität, wird ignoriert") +
                       option_line(" -b, --blocksize <Größe>",
                                   "diese Blockgröße verwenden (Vorgabe: Seitengröße)") +
                       option_line("     --extract[=<Verz>]",
                                   "Dekomprimieren testen, optional in <Verz> entpacken") +
                       "\n" + option_line(" -h, --help", "diese Hilfe anzeigen") +
                       option_line(" -V, --version", "Version anzeigen") +
                       "\nWeitere Einzelheiten finden Sie in vorndel(8).\n");
  // The same build without the locale still speaks English.
  run_result c = run_english({"--help"});
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(starts_with(c.out, "\nUsage:\n vorndel [options] <file>\n")) << c.out;
}

TEST_F(GermanCatalogue, TranslatesTheVersionLineButNotThePackageString) {
  run_result r = run_german({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("vorndel aus quorbin [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << r.out;
}

TEST_F(GermanCatalogue, TranslatesUsageErrorsWithoutChangingTheirStatus) {
  const std::string try_help =
      "Rufen Sie »vorndel --help« auf, um weitere Informationen zu erhalten.\n";
  run_result none = run_german({});
  EXPECT_EQ(none.status, 16);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "vorndel: falscher Aufruf\n" + try_help);

  // The option parser's own line comes from the C library; ours follows.
  run_result unknown = run_german({"-x", "image"});
  EXPECT_EQ(unknown.status, 16);
  ASSERT_GE(unknown.err.size(), try_help.size());
  EXPECT_EQ(unknown.err.substr(unknown.err.size() - try_help.size()), try_help) << unknown.err;
}

TEST_F(GermanCatalogue, TranslatesTheBlockSizeTextInsideItsUntranslatedFrame) {
  run_result text = run_german({"-b", "abc", "image"});
  EXPECT_EQ(text.status, 16);
  EXPECT_EQ(text.err, "vorndel: ungültiges Argument für die Blockgröße: 'abc'\n");

  // The form with the system's error text keeps the frame as well.
  run_result big = run_german({"-b", "4294967296", "image"});
  EXPECT_EQ(big.status, 16);
  EXPECT_TRUE(
      starts_with(big.err, "vorndel: ungültiges Argument für die Blockgröße: '4294967296': "))
      << big.err;
  EXPECT_EQ(big.err.back(), '\n');
}

TEST_F(GermanCatalogue, TranslatesAMessageWithAnInttypesFormat) {
  // The text is "%" PRIu32 in the source, which the catalogue keeps as a
  // system-dependent string.
  run_result r = run_german({"--extract", "-b", "1000", "image"});
  EXPECT_EQ(r.status, 16);
  EXPECT_EQ(r.err,
            "vorndel: nicht unterstützte Blockgröße 1000: sie muss eine Zweierpotenz von 128 "
            "bis 536870912 sein\n");
}

// What the German trace must be, line by line, given the C locale's trace:
// the byte-order line, the block lines and the final line translated, every
// listing line as it was.
std::vector<std::string> expected_german_trace(const std::vector<std::string> &english,
                                               int *listing_lines, int *block_lines) {
  static const std::regex endianness("cramfs endianness is (big|little)");
  static const std::regex block("  uncompressing block at ([0-9]+) to ([0-9]+) \\(([0-9]+)\\)");
  static const std::regex hole("  hole at ([0-9]+) \\(([0-9]+)\\)");
  static const std::regex ok("(.*): OK");
  std::vector<std::string> german;
  std::smatch m;
  for (const std::string &line : english) {
    if (std::regex_match(line, m, endianness)) {
      german.push_back(std::string("Bytereihenfolge des cramfs ist ") +
                       (m[1] == "big" ? "Big-Endian" : "Little-Endian"));
    } else if (std::regex_match(line, m, block)) {
      german.push_back("  Block von " + m[1].str() + " bis " + m[2].str() +
                       " wird dekomprimiert (" + m[3].str() + ")");
      ++*block_lines;
    } else if (std::regex_match(line, m, hole)) {
      german.push_back("  Loch bei " + m[1].str() + " (" + m[2].str() + ")");
      ++*block_lines;
    } else if (std::regex_match(line, m, ok)) {
      german.push_back(m[1].str() + ": in Ordnung");
    } else {
      german.push_back(line);
      ++*listing_lines;
    }
  }
  return german;
}

TEST_F(GermanCatalogue, TranslatesTheTraceButNotTheListing) {
  // Each run extracts into "out" under a directory of its own, so that both
  // list the same paths.
  int run = 0;
  for (bool big_endian : {false, true}) {
    iw::options opts;
    opts.big_endian = big_endian;
    std::string image = save_image(iw::write_image(sample_tree(), opts));
    for (const char *extract : {"--extract", "--extract=out"}) {
      SCOPED_TRACE(std::string(extract) + (big_endian ? ", big-endian" : ", little-endian"));
      std::string c_dir = dir / ("c" + std::to_string(run));
      std::string de_dir = dir / ("de" + std::to_string(run++));
      ASSERT_EQ(mkdir(c_dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(de_dir.c_str(), 0755), 0);
      run_result c = run_english({"-vv", extract, image}, c_dir);
      ASSERT_EQ(c.status, 0) << c.err;
      run_result de = run_german({"-vv", extract, image}, de_dir);
      EXPECT_EQ(de.status, 0) << de.err;
      EXPECT_EQ(de.err, "");

      int listing_lines = 0, block_lines = 0;
      std::vector<std::string> expected =
          expected_german_trace(lines_of(c.out), &listing_lines, &block_lines);
      // Root, etc, motd, the link, zeros, tty0 and pipe; three blocks of
      // motd, two holes and a block of zeros, the link's target.
      EXPECT_EQ(listing_lines, 7) << c.out;
      EXPECT_EQ(block_lines, 7) << c.out;
      EXPECT_EQ(lines_of(de.out), expected);
      EXPECT_NE(de.out, c.out);
    }
  }
}

TEST_F(GermanCatalogue, KeepsTheListingLinesByteForByte) {
  std::string image = save_image(iw::write_image(sample_tree()));
  run_result de = run_german({"-v", "--extract", image});
  EXPECT_EQ(de.status, 0) << de.err;
  EXPECT_EQ(de.err, "");
  EXPECT_EQ(de.out, "Bytereihenfolge des cramfs ist Little-Endian\n"
                    "d 0755        68     0:0   /\n"
                    "d 0755        40     0:0   /etc\n"
                    "f 0644      9004     0:0   /etc/motd\n"
                    "l 0777         4     0:0   /etc/motd.link -> motd\n"
                    "f 0644      8196     0:0   /zeros\n"
                    "c 0600    4,   1     0:0   /tty0\n"
                    "p 0644         0     0:0   /pipe\n" +
                        image + ": in Ordnung\n");
}

TEST_F(GermanCatalogue, TranslatesWarningsAndTheRunStillSucceeds) {
  iw::options old_layout;
  old_layout.version2 = false;
  run_result old =
      run_german({save_image(iw::write_image(sample_tree(), old_layout), "old.cramfs")});
  EXPECT_EQ(old.status, 0);
  EXPECT_EQ(old.err, "vorndel: altes cramfs-Format\n"
                     "vorndel: CRC kann nicht geprüft werden: altes cramfs-Format\n");

  iw::options trailing;
  trailing.trailing = 4096;
  run_result longer =
      run_german({save_image(iw::write_image(sample_tree(), trailing), "long.cramfs")});
  EXPECT_EQ(longer.status, 0);
  EXPECT_EQ(longer.err, "vorndel: Datei reicht über das Ende des Dateisystems hinaus\n");
}

TEST_F(GermanCatalogue, TranslatesDamageMessagesWithoutChangingTheStatus) {
  iw::image img = iw::write_image(sample_tree());
  iw::set_super(img, iw::super_field::crc, iw::get32(img, 32) ^ 1);
  std::string bad_crc = save_image(img, "crc.cramfs");
  run_result c = run_english({bad_crc});
  run_result de = run_german({bad_crc});
  EXPECT_EQ(c.err, "vorndel: crc error\n");
  EXPECT_EQ(de.err, "vorndel: CRC-Fehler\n");
  EXPECT_EQ(c.status, 4);
  EXPECT_EQ(de.status, 4);

  std::string tiny = dir / "tiny";
  write_file(tiny, std::string(10, 'x'));
  run_result short_file = run_german({tiny});
  EXPECT_EQ(short_file.status, 4);
  EXPECT_EQ(short_file.err, "vorndel: Dateilänge zu kurz\n");
}

TEST_F(GermanCatalogue, TranslatesTheDecompressionErrorButNotZlibsText) {
  iw::image img = iw::write_image(sample_tree());
  // The first byte of motd's first block, right behind its pointer table,
  // is the zlib header: spoil it.
  const iw::node_place &motd = img.nodes.at("/etc/motd");
  ASSERT_FALSE(motd.pointers.empty());
  uint32_t first_block = motd.pointers.back() + 4;
  img.bytes[first_block] ^= 0xFF;
  iw::fix_crc(img);
  std::string image = save_image(img);

  run_result c = run_english({"--extract", image});
  const std::string english_frame = "vorndel: decompression error: ";
  ASSERT_TRUE(starts_with(c.err, english_frame)) << c.err;
  ASSERT_EQ(c.status, 4);
  std::string zlib_text = c.err.substr(english_frame.size());
  ASSERT_GT(zlib_text.size(), 1u);

  run_result de = run_german({"--extract", image});
  EXPECT_EQ(de.status, 4);
  EXPECT_EQ(de.err, "vorndel: Fehler beim Dekomprimieren: " + zlib_text);
}

TEST_F(GermanCatalogue, TranslatesOperationalErrorsWithoutChangingTheStatus) {
  std::string missing = dir / "missing.cramfs";
  run_result gone = run_german({missing});
  EXPECT_EQ(gone.status, 8);
  // The system's error text follows; the C library translates that itself.
  EXPECT_TRUE(starts_with(gone.err, "vorndel: " + missing + " kann nicht geöffnet werden: "))
      << gone.err;

  run_result directory = run_german({dir.path()});
  EXPECT_EQ(directory.status, 8);
  EXPECT_EQ(directory.err, "vorndel: weder ein Blockgerät noch eine Datei: " + dir.path() + "\n");
}

}  // namespace

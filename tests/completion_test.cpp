// The bash completion as a shell uses it: the script is sourced into a real
// bash, which is handed the words typed so far the way readline splits them,
// and what the completion function offers is compared.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "run_vorndel.h"

namespace {

std::string completion_script() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/') + 1) + "../completion/vorndel";
}

// Single quotes for bash, so words with blanks or "$" stay as they are.
std::string shell_quote(const std::string &word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `body` in a bash that has sourced the completion script, in the
// directory "work".
run_result run_bash(const temp_dir &dir, const std::string &body) {
  std::string script = dir / "script.bash";
  write_file(script, "source " + shell_quote(completion_script()) + " || exit 99\n" + "cd " +
                         shell_quote(dir / "work") + " || exit 98\n" + body);
  return run_program("bash", {"--noprofile", "--norc", script});
}

class Completion : public ::testing::Test {
protected:
  void SetUp() override {
    std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (const char *sub : {"images", "out", "outer"})
      ASSERT_EQ(mkdir((work + "/" + sub).c_str(), 0755), 0);
    write_file(work + "/image.cramfs", "x");
    write_file(work + "/my image", "x");
    write_file(work + "/out.log", "x");
    // Neither a file nor a block device: never an image.
    ASSERT_EQ(mkfifo((work + "/imports").c_str(), 0644), 0);
  }

  // What the completion offers for the words typed, the last one being the
  // word under the cursor, in sorted order.
  std::vector<std::string> offers(const std::vector<std::string> &words) {
    std::string body = "COMP_WORDS=(";
    for (const std::string &w : words) body += shell_quote(w) + " ";
    body += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
    body += "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n";
    body += "_vorndel vorndel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\" || "
            "exit 97\n";
    body += "for reply in \"${COMPREPLY[@]}\"; do printf '<%s>\\n' \"$reply\"; done\n";
    run_result run = run_bash(dir, body);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> replies;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(line.size() >= 2 && line.front() == '<' && line.back() == '>')
          << "not a reply: " << line;
      if (line.size() >= 2) replies.push_back(line.substr(1, line.size() - 2));
    }
    std::sort(replies.begin(), replies.end());
    return replies;
  }

  temp_dir dir;
};

using list = std::vector<std::string>;

TEST_F(Completion, RegistersItsFunctionForTheProgram) {
  run_result run = run_bash(dir, "complete -p vorndel\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "complete -F _vorndel vorndel\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(Completion, OffersEveryOptionForADash) {
  EXPECT_EQ(offers({"vorndel", "-"}),
            (list{"--blocksize", "--extract", "--extract=", "--help", "--verbose", "--version",
                  "-V", "-a", "-b", "-h", "-v", "-y"}));
}

TEST_F(Completion, OffersTheOptionsThatMatchAPrefix) {
  EXPECT_EQ(offers({"vorndel", "--ver"}), (list{"--verbose", "--version"}));
  EXPECT_EQ(offers({"vorndel", "--e"}), (list{"--extract", "--extract="}));
  EXPECT_EQ(offers({"vorndel", "-v", "--b"}), (list{"--blocksize"}));
  EXPECT_EQ(offers({"vorndel", "--x"}), list{});
}

TEST_F(Completion, OffersOnlyDirectoriesAfterExtractWhenTheEqualsSignSplitsWords) {
  // bash's default word breaks: "--extract=" is "--extract" "=".
  EXPECT_EQ(offers({"vorndel", "--extract", "="}), (list{"images", "out", "outer"}));
  EXPECT_EQ(offers({"vorndel", "-v", "--extract", "=", "ou"}), (list{"out", "outer"}));
  EXPECT_EQ(offers({"vorndel", "--extract", "=", "image."}), list{});
}

TEST_F(Completion, OffersOnlyDirectoriesAfterExtractAsOneWord) {
  EXPECT_EQ(offers({"vorndel", "--extract=ou"}), (list{"--extract=out", "--extract=outer"}));
  EXPECT_EQ(offers({"vorndel", "--extract=image."}), list{});
}

TEST_F(Completion, OffersFilesAndTheirDirectoriesForTheImage) {
  EXPECT_EQ(offers({"vorndel", "-v", "im"}), (list{"image.cramfs", "images"}));
  EXPECT_EQ(offers({"vorndel", "--extract", "my"}), (list{"my image"}));
  EXPECT_EQ(offers({"vorndel", "out"}), (list{"out", "out.log", "outer"}));
}

TEST_F(Completion, OffersBlockDevicesForTheImage) {
  std::string device = dir / "work/image.dev";
  if (mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
    GTEST_SKIP() << "cannot make a block device node here";
  EXPECT_EQ(offers({"vorndel", "image."}), (list{"image.cramfs", "image.dev"}));
}

TEST_F(Completion, OffersNothingForTheBlockSize) {
  EXPECT_EQ(offers({"vorndel", "-b", ""}), list{});
  EXPECT_EQ(offers({"vorndel", "--blocksize", "4"}), list{});
  EXPECT_EQ(offers({"vorndel", "--blocksize", "=", ""}), list{});
  EXPECT_EQ(offers({"vorndel", "--blocksize=4"}), list{});
  // After the size, the image again.
  EXPECT_EQ(offers({"vorndel", "-b", "4096", "image"}), (list{"image.cramfs", "images"}));
}

}  // namespace

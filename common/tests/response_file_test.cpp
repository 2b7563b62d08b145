// '@' response files: the token syntax, nesting, the depth limit and the expanded command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/startup.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

// Writes response files into a temporary directory made anew for each test, runs them through
// ReadResponseFile or ExpandResponseFiles and compares the resulting arguments, or the exit code
// and error text where expansion ends the process. Write and Expand both pass their text through
// Resolve, so one file can name another by a path known only at run time. Tests that expect an
// exit run the call in a child process, so the files must be written before the EXPECT_EXIT
// statement.
class ResponseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
    // writable string and is copied to dir_ only afterwards.
    std::string pattern = ::testing::TempDir() + "qxdk_rsp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // "$D" in names and contents stands for the temporary directory.
  std::string Resolve(std::string text) const {
    // The search goes on behind the inserted directory, so a "$D" inside the directory name itself
    // is not replaced again and the loop ends.
    for (size_t pos = text.find("$D"); pos != std::string::npos; pos = text.find("$D", pos + dir_.size())) {
      text.replace(pos, 2, dir_);
    }
    return text;
  }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of the statement, so the content is on file
    // before the path is returned. Binary mode keeps "\r\n" as written, and an existing file of
    // that name is replaced.
    std::ofstream(path, std::ios::binary) << Resolve(content);
    return path;
  }

  ExpandedArguments Expand(const std::vector<std::string>& args) const {
    std::vector<std::string> storage;
    for (const std::string& a : args) storage.push_back(Resolve(a));
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete, since a push_back that reallocates could
    // leave earlier ones dangling.
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    // storage and argv are gone after the return, so the result must hold its own text.
    return ExpandResponseFiles(static_cast<int>(storage.size()), argv.data());
  }

  std::string dir_;
};

TEST_F(ResponseFileTest, TokenSyntax) {
  struct Case {
    const char* name;
    const char* content;  // of main.rsp
    std::vector<std::string> want;
  };
  // An opening quote counts only at the start of a token, and the closing one must be the same
  // character followed by a blank, a newline or the end. In "b c"\r\nx" y the quote after c is
  // followed by CR, so the token runs on to the quote before the blank. If no such quote comes,
  // everything from the opening one is dropped.
  const Case kCases[] = {
      {"quoted blank and nested file", "alpha \"b c\" @$D/second.rsp\n", {"alpha", "b c", "delta"}},
      {"two blanks and two newlines give no empty argument", "a  b\n\nc", {"a", "b", "c"}},
      {"leading separators", "\n  a", {"a"}},
      {"pair of quotes gives one empty argument", "a \"\" b ''", {"a", "", "b", ""}},
      {"apostrophes quote too", "'x y' z", {"x y", "z"}},
      {"quoted text holds newlines", "\"line1\nline2\" end", {"line1\nline2", "end"}},
      {"tab and carriage return are ordinary bytes", "a\tb c\r", {"a\tb", "c\r"}},
      {"quotes inside a bare token stay", "a\"b\"c it's", {"a\"b\"c", "it's"}},
      {"CR LF quote grows to a later closing quote", "\"b c\"\r\nx\" y", {"b c\"\r\nx", "y"}},
      {"CR LF quote without a later close drops the rest", "pre \"b c\"\r\nd\r\n", {"pre"}},
      {"double quote closed by apostrophe is open", "\"abc' x\" y", {"abc' x", "y"}},
      {"open quote at the end is dropped", "a \"b c", {"a"}},
      {"single quote character alone is open", "a \" b", {"a"}},
      {"quoted at-name is a nested file", "\"@$D/second.rsp\" z", {"delta", "z"}},
      {"quoted nested name with a blank", "\"@$D/with blank.rsp\"", {"spaced"}},
      {"at sign alone is an argument", "@ x", {"@", "x"}},
      {"empty file", "", {}},
      {"no escape character", "a\\ b", {"a\\", "b"}},
  };
  Write("second.rsp", "delta\n");
  Write("with blank.rsp", "spaced");
  for (const Case& c : kCases) {
    const std::string path = Write("main.rsp", c.content);
    std::vector<std::string> got;
    ReadResponseFile(path, got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ResponseFileTest, NestedArgumentsLandInPlace) {
  Write("inner.rsp", "i1 i2");
  const std::string outer = Write("outer.rsp", "o1 @$D/inner.rsp o2");
  // ReadResponseFile appends: the entry already present must stay in front of what the file gives.
  std::vector<std::string> got = {"before"};
  ReadResponseFile(outer, got);
  EXPECT_EQ(got, (std::vector<std::string>{"before", "o1", "i1", "i2", "o2"}));
}

TEST_F(ResponseFileTest, CommandLineExpansion) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // One argument that begins with '@', even a bare "@", is enough for empty arguments to be
  // dropped; without one the list passes unchanged. The program name gets no special treatment and
  // is expanded too.
  const Case kCases[] = {
      {"response file after one other argument", {"prog", "-a", "@$D/two.rsp"}, {"prog", "-a", "one", "two"}},
      {"no at sign keeps empty arguments", {"prog", "", "x", ""}, {"prog", "", "x", ""}},
      {"expansion drops empty arguments", {"prog", "", "@$D/two.rsp", ""}, {"prog", "one", "two"}},
      {"at sign alone passes unchanged", {"prog", "@", "@$D/two.rsp"}, {"prog", "@", "one", "two"}},
      {"at sign alone also drops empty arguments", {"prog", "", "@"}, {"prog", "@"}},
      {"program name naming a response file", {"@$D/two.rsp", "x"}, {"one", "two", "x"}},
      {"only the program name", {"prog"}, {"prog"}},
      {"empty response file", {"prog", "@$D/empty.rsp", "x"}, {"prog", "x"}},
  };
  Write("two.rsp", "one two\n");
  Write("empty.rsp", "");
  for (const Case& c : kCases) {
    const ExpandedArguments e = Expand(c.args);
    EXPECT_EQ(e.args, c.want) << c.name;
    // The sizes are asserted, not just expected, because the loop and the final null check index
    // argv and want by them.
    ASSERT_EQ(e.argc, static_cast<int>(c.want.size())) << c.name;
    ASSERT_EQ(e.argv.size(), c.want.size() + 1) << c.name;
    for (int i = 0; i < e.argc; ++i) EXPECT_EQ(std::string(e.argv[i]), c.want[i]) << c.name << " #" << i;
    EXPECT_EQ(e.argv[e.argc], nullptr) << c.name;
  }
}

TEST_F(ResponseFileTest, ArgumentPointersSurviveMove) {
  // Ten arguments of 1 to 10 characters are short enough for common string implementations to keep
  // inside the string object, where moving the strings one by one would change their addresses.
  const std::string path = Write("many.rsp", "a bb ccc dddd eeeee ffffff ggggggg hhhhhhhh iiiiiiiii jjjjjjjjjj");
  ExpandedArguments moved = Expand({"prog", "@" + path});
  ExpandedArguments e = std::move(moved);
  ASSERT_EQ(e.argc, 11);
  // This compares addresses, not text: each argv entry must still point into the args of the
  // moved-to object.
  for (int i = 0; i < e.argc; ++i) EXPECT_EQ(e.argv[i], e.args[i].c_str()) << i;
}

TEST_F(ResponseFileTest, NestingUpTo32IsAllowed) {
  constexpr int kDepth = 32;
  // f1 to f31 each name the next file and f32 holds the text, so exactly 32 files are nested.
  for (int i = 1; i < kDepth; ++i) Write("f" + std::to_string(i), "@$D/f" + std::to_string(i + 1));
  Write("f" + std::to_string(kDepth), "bottom");
  const ExpandedArguments e = Expand({"prog", "@$D/f1"});
  EXPECT_EQ(e.args, (std::vector<std::string>{"prog", "bottom"}));
}

TEST_F(ResponseFileTest, DeathOnNestingBeyond32) {
  constexpr int kDepth = 33;
  for (int i = 1; i < kDepth; ++i) Write("f" + std::to_string(i), "@$D/f" + std::to_string(i + 1));
  // The 33rd file exists and is readable, so only the depth limit can stop the expansion, and the
  // message names this file.
  const std::string last = Write("f" + std::to_string(kDepth), "bottom");
  EXPECT_EXIT(Expand({"prog", "@$D/f1"}), ::testing::ExitedWithCode(2),
              "^ERROR: response files nested too deeply \\(more than 32\\): " + testsupport::RegexEscape(last) + "\n$");
}

TEST_F(ResponseFileTest, DeathOnFileNamingItself) {
  const std::string self = Write("self.rsp", "a @$D/self.rsp");
  EXPECT_EXIT(Expand({"prog", "@" + self}), ::testing::ExitedWithCode(2),
              "^ERROR: response files nested too deeply \\(more than 32\\): " + testsupport::RegexEscape(self) + "\n$");
}

TEST_F(ResponseFileTest, DeathOnMissingFileAtAnyDepth) {
  // The second check expects the nested file's name in the message, not that of the file including
  // it.
  const std::string outer = Write("outer.rsp", "a @$D/missing.rsp");
  EXPECT_EXIT(Expand({"prog", "@$D/absent.rsp"}), ::testing::ExitedWithCode(2),
              "^ERROR: cannot open file \\(for reading\\): " + testsupport::RegexEscape(dir_) +
                  "/absent\\.rsp No such file or directory\n$");
  EXPECT_EXIT(Expand({"prog", "@" + outer}), ::testing::ExitedWithCode(2),
              "^ERROR: cannot open file \\(for reading\\): " + testsupport::RegexEscape(dir_) +
                  "/missing\\.rsp No such file or directory\n$");
}

TEST_F(ResponseFileTest, NestedRelativePathFollowsWorkingDirectory) {
  std::filesystem::create_directory(dir_ + "/sub");
  Write("inner.rsp", "from-working-directory");
  Write("sub/inner.rsp", "from-including-file");
  Write("sub/outer.rsp", "@inner.rsp");
  // The statement runs in the child, so its chdir leaves the working directory of the other tests
  // alone. Exit code 3 tells a failed chdir apart from a wrong result.
  EXPECT_EXIT(
      {
        if (chdir(dir_.c_str()) != 0) std::exit(3);
        std::vector<std::string> got;
        ReadResponseFile("sub/outer.rsp", got);
        for (const std::string& g : got) fprintf(stderr, "%s\n", g.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^from-working-directory\n$");
}

TEST_F(ResponseFileTest, DeathOnFilesThatNeverEndOrAreTooLarge) {
  // A sparse file one byte over the limit takes no disk space.
  const std::string large = Write("large.rsp", "");
  std::filesystem::resize_file(large, kMaxWholeFileBytes + 1);
  struct Case {
    const char* name;
    std::string path;
  };
  // Both devices yield zero bytes without end and report no useful size, so the limit has to hold
  // for the bytes read, not just for the size the file system gives.
  const Case kCases[] = {{"/dev/zero", "/dev/zero"}, {"/dev/full", "/dev/full"}, {"64 MiB and a byte", large}};
  for (const auto& c : kCases) {
    EXPECT_EXIT(Expand({"prog", "@" + c.path}), ::testing::ExitedWithCode(2),
                "^ERROR: file too large \\(more than 64 MiB\\): " + testsupport::RegexEscape(c.path) + "\n$")
        << c.name;
  }
}

TEST_F(ResponseFileTest, DeathOnEmptyPath) {
  std::vector<std::string> out;
  EXPECT_DEATH(ReadResponseFile("", out), "!opts_fn\\.empty\\(\\)");
}

}  // namespace
}  // namespace qxdk

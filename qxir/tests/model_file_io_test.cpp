// Model files read from every kind of source with the same results and bounds, and saves that
// either replace the file whole or leave the old file and nothing else behind.
#include "qxir/model_file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cereal/details/helpers.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string name = fs::temp_directory_path() / "qxir_model_file_XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~TempFolder() {
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(path_);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  /// The names in the folder, sorted.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename().string());
    return names;
  }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `layers` Relu layers in a chain; each also reads a constant of `weight_bytes` bytes.
LayerList Chain(int layers, std::size_t weight_bytes = 0) {
  LayerList model;
  auto current = std::make_shared<Tensor>("in", std::vector<std::uint32_t>{1, 4, 4, 8});
  for (int i = 0; i < layers; ++i) {
    auto next = std::make_shared<Tensor>("t" + std::to_string(i), std::vector<std::uint32_t>{1, 4, 4, 8});
    std::vector<std::shared_ptr<Tensor>> inputs{current};
    if (weight_bytes != 0) {
      inputs.push_back(std::make_shared<Tensor>("w" + std::to_string(i), std::vector<std::uint32_t>{1}));
      inputs.back()->data.assign(weight_bytes, static_cast<std::int8_t>(i + 1));
    }
    model.push_back(std::make_shared<ReluLayer>("r" + std::to_string(i), inputs, std::vector{next}));
    current = next;
  }
  return model;
}

// A stream buffer over bytes that cannot seek, as a pipe behind a stream is.
class UnseekableBuffer : public std::streambuf {
 public:
  explicit UnseekableBuffer(std::string bytes) : bytes_(std::move(bytes)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  std::string bytes_;
};

// What a load gives: "<n> layers" or the text of its exception.
template <class Load>
std::string Outcome(Load load) {
  LayerList model;
  try {
    load(model);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::to_string(model.size()) + " layers";
}

// The bytes pushed through a pipe whose write end is closed, loaded by the pipe's name.
std::string LoadThroughPipe(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  // Small archives fit the pipe's buffer, so the write does not wait for the reader.
  const bool wrote = write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fds[1]);
  const std::string outcome =
      wrote ? Outcome([&](LayerList& m) { LoadQxirModelFile("/proc/self/fd/" + std::to_string(fds[0]), m); })
            : "short write";
  close(fds[0]);
  return outcome;
}

TEST(ModelFileReadTest, FilesPipesAndUnseekableStreamsGiveTheSameResultsAndBounds) {
  const std::string good = WriteBinary(Chain(3));
  Bytes huge_name;
  huge_name.U64(1).U32(kFirst | 1).U64(UINT64_C(0x7fffffffffffffff));
  Bytes huge_model;
  huge_model.U64(UINT64_C(1) << 60).U64(0).U64(0);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"whole model", good, "3 layers"},
      {"empty", "", "Failed to read 8 bytes from input stream! Read 0"},
      {"truncated", good.substr(0, good.size() - 3), "Failed to read 8 bytes from input stream! Read 5"},
      // 20 bytes that ask for a name of 2^63 - 1 characters: refused before anything is allocated.
      {"huge name length", huge_name.str(), "Failed to read 9223372036854775807 bytes from input stream! Read 0"},
      // 2^60 layer records of at least their 4-byte type id each.
      {"huge layer count", huge_model.str(), "Failed to read 4611686018427387904 bytes from input stream! Read 16"},
  };
  TempFolder folder;
  for (const auto& c : kCases) {
    const std::string path = folder.File("model.qxir");
    WriteFile(path, c.bytes);
    EXPECT_EQ(Outcome([&](LayerList& m) { LoadQxirModelFile(path, m); }), c.want) << c.name << ": regular file";
    EXPECT_EQ(LoadThroughPipe(c.bytes), c.want) << c.name << ": pipe";
    EXPECT_EQ(Outcome([&](LayerList& m) {
                UnseekableBuffer buffer(c.bytes);
                std::istream stream(&buffer);
                ReadLayerListArchive(stream, m);
              }),
              c.want)
        << c.name << ": unseekable stream";
  }
}

TEST(ModelFileReadTest, APipeLongerThanTheBoundIsRefusedNamingTheFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Writes until the reader goes away (the write then fails or the signal ends the writer).
    close(fds[0]);
    const std::string block(4096, 'x');
    for (int i = 0; i < 100; ++i) {
      if (write(fds[1], block.data(), block.size()) < 0) break;
    }
    _exit(0);
  }
  close(fds[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  try {
    ReadModelFileBytes(path, 100000);
    ADD_FAILURE() << "a pipe longer than the bound must be refused";
  } catch (const cereal::Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "model file " + path + " holds more than 100000 bytes, the most read from a pipe or device");
  }
  close(fds[0]);
  waitpid(writer, nullptr, 0);

  // The same bound over a stream that cannot seek; up to the bound everything is read.
  UnseekableBuffer long_buffer(std::string(100001, 'x'));
  std::istream long_stream(&long_buffer);
  EXPECT_THROW(ReadModelStreamBytes(long_stream, 100000), cereal::Exception);
  UnseekableBuffer exact_buffer(std::string(100000, 'y'));
  std::istream exact_stream(&exact_buffer);
  EXPECT_EQ(ReadModelStreamBytes(exact_stream, 100000), std::string(100000, 'y'));
}

TEST(ModelFileSaveTest, ASaveReplacesTheFileWholeKeepingItsPermissions) {
  TempFolder folder;
  const std::string path = folder.File("model.qxir");
  WriteFile(path, "an older model, longer than the new one will be ......................................");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const LayerList model = Chain(2, 70000);  // more than the write buffer holds
  SaveQxirModelFile(path, model);
  EXPECT_EQ(ReadFile(path), WriteBinary(model));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(folder.Names(), std::set<std::string>{"model.qxir"});

  // Through a symbolic link, the file it names is replaced and the link stays.
  const std::string link = folder.File("link.qxir");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  const LayerList smaller = Chain(1);
  SaveQxirModelFile(link, smaller);
  EXPECT_EQ(ReadFile(path), WriteBinary(smaller));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(folder.Names(), (std::set<std::string>{"link.qxir", "model.qxir"}));
}

// The text of a save that cannot make or replace its file: its first write, the layer count, fails.
const char kFirstWriteFailure[] = "Failed to write 8 bytes to output stream! Wrote 0";

// Saves `model` to `path` in a child process whose files may not grow beyond `size_limit` bytes
// (a full disk); the child ends with status 3 after printing the exception's text.
[[noreturn]] void SaveUnderFileSizeLimit(const std::string& path, const LayerList& model, rlim_t size_limit) {
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit old{};
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(4);
  const rlimit limit{size_limit, old.rlim_max};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
  std::string outcome;
  try {
    SaveQxirModelFile(path, model);
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  // The captured error output is a file too: it may grow again before the outcome is printed.
  if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(4);
  if (outcome.empty()) _exit(0);
  std::fprintf(stderr, "%s\n", outcome.c_str());
  _exit(3);
}

TEST(ModelFileSaveDeathTest, AFailedSaveLeavesTheOldFileAndNothingElse) {
  const std::string old_bytes = "the old model";
  // The failing write is the one that holds the first byte the file did not take.
  const LayerList weights = Chain(4, 1 << 20);
  const size_t first_weight = WriteBinary(weights).find(std::string(16, '\1'));
  ASSERT_LT(first_weight, size_t{1} << 20);
  struct Case {
    const char* name;
    LayerList model;
    rlim_t size_limit;
    std::string want;
  };
  const Case kCases[] = {
      {"disk full in the middle of the weights", weights, 1 << 20,
       "Failed to write 1048576 bytes to output stream! Wrote " + std::to_string((1 << 20) - first_weight)},
      {"disk full at the last buffered bytes", Chain(1), 16,
       "Failed to write [0-9]+ bytes to output stream! Wrote [0-9]+"},
      {"disk full at once", Chain(1), 0, kFirstWriteFailure},
  };
  for (const auto& c : kCases) {
    TempFolder folder;
    const std::string path = folder.File("model.qxir");
    WriteFile(path, old_bytes);
    const std::string want = "^" + c.want + "\n$";
    EXPECT_EXIT(SaveUnderFileSizeLimit(path, c.model, c.size_limit), testing::ExitedWithCode(3), want) << c.name;
    EXPECT_EQ(ReadFile(path), old_bytes) << c.name;
    EXPECT_EQ(folder.Names(), std::set<std::string>{"model.qxir"}) << c.name;
  }
}

// The rename over the target fails after the whole archive is written: the target is a folder.
TEST(ModelFileSaveTest, ASaveOverAFolderFailsAfterTheWriteAndLeavesTheFolderAsItWas) {
  const LayerList model = Chain(2);
  TempFolder folder;
  const std::string target = folder.File("model.qxir");
  ASSERT_TRUE(fs::create_directory(target));
  WriteFile(target + "/inside", "x");
  try {
    SaveQxirModelFile(target, model);
    ADD_FAILURE() << "a folder must not be replaced";
  } catch (const cereal::Exception& e) {
    EXPECT_EQ(std::string(e.what()), kFirstWriteFailure);
  }
  EXPECT_EQ(folder.Names(), std::set<std::string>{"model.qxir"});
  EXPECT_EQ(ReadFile(target + "/inside"), "x");
}

// No temporary file can be made beside the old file.
TEST(ModelFileSaveTest, ASaveIntoAnUnwritableFolderLeavesTheOldFile) {
  const LayerList model = Chain(2);
  TempFolder locked;
  const std::string path = locked.File("model.qxir");
  WriteFile(path, "the old model");
  ASSERT_EQ(chmod(locked.path().c_str(), 0555), 0);
  if (access(locked.path().c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write to any folder";
  try {
    SaveQxirModelFile(path, model);
    ADD_FAILURE() << "an unwritable folder must refuse the save";
  } catch (const cereal::Exception& e) {
    EXPECT_EQ(std::string(e.what()), kFirstWriteFailure);
  }
  EXPECT_EQ(ReadFile(path), "the old model");
  EXPECT_EQ(locked.Names(), std::set<std::string>{"model.qxir"});
}

}  // namespace
}  // namespace qxdk::qxir

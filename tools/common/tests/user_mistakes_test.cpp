// The host programs, run as a new user runs them, on the ordinary mistakes: files of the wrong
// kind, missing, cut or empty files, wrong or missing options, unknown marches, the help forms and
// outputs that cannot be written. Each ends with its status and a message that names the input or
// option at fault; none ends by a signal, a crash report or the terminate handler's note, and none
// leaves a file behind or changes one it was asked to replace.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

namespace fs = std::filesystem;

// Runs the built command-line programs as child processes in one shared temporary folder and
// judges them by exit status, ending signal, printed text and the files they leave. SetUpTestSuite
// fills that folder once with a good model, its packed form and damaged variants of both. Each of
// the two tests then walks a table of cases, starting programs through RunProgram and matching
// their output with HoldsPattern. Listing, taken before and after, shows what a program left
// behind. Because the folder is shared, a case has to put it back as it found it, or later cases
// and the other test see its remains.
const char kCompiler[] = "compiler/qxdk-cc";
const char kChecker[] = "checker/program/qxdk-model-check";
const char kSimulator[] = "tools/sim/qxdk-sim";
const char kPredictor[] = "tools/pred/qxdk-pred";
const char kDisassembler[] = "tools/disas/qxdk-disas";
const char kPacker[] = "tools/pack/qxdk-pack";
const char kPerf[] = "tools/perf/qxdk-perf";
const char kLayoutConvert[] = "tools/layout_convert/qxdk-layout-convert";
const char kResize[] = "tools/resize/qxdk-resize";
const char kAttach[] = "tools/attach/qxdk-qxm-attach";
const char kVerifier[] = "tools/runner/qxdk-model-verifier";

// Runs the program `program` (relative to the build folder) with `args` in the folder `dir`.
ChildResult RunProgram(const std::string& dir, const char* program, const std::vector<std::string>& args) {
  // The child changes folder before execv, so this path has to hold from `dir` as well; a relative
  // build folder would be looked up below `dir`.
  const std::string path = std::string(QXDK_BINARY_DIR) + "/" + program;
  return RunInChild(
      [&] {
        // The change of folder happens in the child alone, so the test process keeps its own.
        // _exit skips the exit handlers and stream buffers inherited from the test. No row of the
        // tables expects 126 or 127, so a failed start cannot pass for a refusal.
        if (chdir(dir.c_str()) != 0) _exit(126);
        // `words` owns the text and argv only points into it. The list must be complete before the
        // first pointer is taken, since a later insertion could move the strings and leave argv
        // dangling.
        std::vector<std::string> words = {path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        // execv finds the end of the arguments by this null pointer, as it is given no count.
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed, because a successful execv does not return.
        _exit(127);
      },
      60);
}

// Every file and folder below `dir`, hidden ones included.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  // The names begin with `dir` itself, so callers can hand them straight to the filesystem
  // functions. The set holds names and not contents: a file rewritten under its old name looks the
  // same here, which is why kept.txt is compared by its text.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().string());
  return names;
}

// The work folder every case runs in: the model and its packed form, and the broken files made
// from them.
class UserMistakesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite, before its first test. It must come first, since the steps
    // below write into it.
    dir_ = new ScopedTempDir();
    const std::string qxir =
        ReadTestFile(std::string(QXDK_SOURCE_DIR) + "/compiler/tests/data/compile_road/avgpool_relu_relu.qxir");
    // A failed ASSERT returns from this function at once, so the files further down are not made
    // when the source model cannot be read.
    ASSERT_FALSE(qxir.empty());
    WriteTestFile(dir_->File("model.qxir"), qxir);
    // The packed model comes from the real compiler, so the cases that use model.qxm, cut.qxm or
    // broken_table.qxm depend on this compile succeeding. File names are relative because
    // RunProgram starts the program inside the folder.
    const ChildResult compiled = RunProgram(
        dir_->path(), kCompiler, {"-f", "qxir", "-m", "model.qxir", "--march", "doraq", "-o", "model.qxm", "-j", "1"});
    ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    const std::string qxm = ReadTestFile(dir_->File("model.qxm"));
    // cut.qxm has to be truly shorter than the model, and the table's messages quote its length as
    // 1000 bytes. A model of 1000 bytes or fewer would make the "cut" file a whole one.
    ASSERT_GT(qxm.size(), 1000u);
    WriteTestFile(dir_->File("cut.qxm"), qxm.substr(0, 1000));
    // Whole, but its model table lies past its end: found only once the listing has begun.
    std::string broken_table = qxm;
    const uint32_t far_away = 0xFFFFFFF0u;
    // Four bytes are overwritten in place at the header's table_offset, counted from behind the
    // magic. The file keeps its length, so it gets past the length check that stops cut.qxm and
    // fails only when the table is looked up. The offset 0xFFFFFFF0 is 16 short of 2^32, far past
    // the end of this model.
    std::memcpy(broken_table.data() + kQxmMagicSize + offsetof(QxmHeader, table_offset), &far_away, sizeof(far_away));
    WriteTestFile(dir_->File("broken_table.qxm"), broken_table);
    WriteTestFile(dir_->File("empty.qxm"), "");
    WriteTestFile(dir_->File("empty.qxir"), "");
    WriteTestFile(dir_->File("cut.qxir"), qxir.substr(0, 100));
    WriteTestFile(dir_->File("layers.bin"), qxir);  // a layer-IR model under a name that does not say so
    WriteTestFile(dir_->File("junk.bin"), std::string(64, '\x5a'));
    WriteTestFile(dir_->File("input.bin"), std::string(288, '\0'));  // the model's one input
    // One wrong size serves several programs: the simulator and the evaluator want 288 bytes and
    // the layout converter wants 32, and their messages must all quote 4096.
    WriteTestFile(dir_->File("wrong_size.bin"), std::string(4096, '\0'));
    WriteTestFile(dir_->File("feature.bin"), std::string(32, '\0'));  // 1x2x2x8 bytes
    WriteTestFile(dir_->File("gray.y"), std::string(16, '\0'));       // a 4x4 gray image
    // A regular file where an output folder should be: nothing can be written below it, also for
    // a user who may write everywhere.
    WriteTestFile(dir_->File("file.txt"), "not a folder");
    // The target of the disassembler case that writes over an existing listing. The text must stay
    // equal to the literal compared after each row of the mistakes table.
    WriteTestFile(dir_->File("kept.txt"), "an earlier listing");
    // Stays empty between cases. Most rows write into it, so a file left by a refused run shows up
    // as a new name.
    fs::create_directory(dir_->File("out"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Owned by the suite through a raw pointer: set in SetUpTestSuite, deleted and cleared in
  // TearDownTestSuite. It is static because those two functions are static and because GoogleTest
  // makes a new fixture object for each test.
  static ScopedTempDir* dir_;
};

ScopedTempDir* UserMistakesTest::dir_ = nullptr;

// Whether `text` holds the regular expression `pattern`. The standard library's matcher recurses
// once per character over a long output (the whole help text), which overflows a thread's usual
// stack under the sanitizers: it runs on a thread of a large stack of its own.
bool HoldsPattern(const std::string& text, const char* pattern) {
  // A thread's start routine takes a single pointer, so the inputs and the result travel together.
  // The struct lives in this call's frame and holds pointers to the caller's text, which is sound
  // only because the thread is joined before the function returns.
  struct Job {
    const std::string* text;
    const char* pattern;
    bool found;
  } job{&text, pattern, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 512 shifted left by 20 is 536870912 bytes, or 512 MiB. The size has to be set before
  // pthread_create, which reads the attributes when the thread starts.
  pthread_attr_setstacksize(&attributes, std::size_t{512} << 20);
  pthread_t thread;
  // The lambda captures nothing, so that it converts to the plain function pointer pthread_create
  // takes; all it needs comes in through `argument`.
  const auto search = [](void* argument) -> void* {
    auto* j = static_cast<Job*>(argument);
    // regex_search accepts a match anywhere in the text, so a pattern needs its own anchors to pin
    // the start or the end. In this default syntax a dot does not match a newline, which is why
    // the first help row writes (.|\n)* to span several lines.
    j->found = std::regex_search(*j->text, std::regex(j->pattern));
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attributes, search, &job) == 0;
  // The attributes matter only while the thread is being created, so they can be released while it
  // runs, and on the path where it did not start.
  pthread_attr_destroy(&attributes);
  // Without the thread the search runs on the caller's stack: same answer, but with only that
  // stack's depth to recurse in.
  if (!started) return std::regex_search(text, std::regex(pattern));
  // The join must come before `found` is read: it waits for the search to finish and makes the
  // thread's write visible here.
  pthread_join(thread, nullptr);
  return job.found;
}

// One row of the mistakes table. Rows are filled by position, so the order of the fields matters,
// and a row that sets `leaves` must also spell out internal_error_form, as the pack row without -o
// does with false.
struct Mistake {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  // Compared exactly. Most refusals end with 2, but the simulator also uses 1, an unbuilt
  // framework gives 3 and the verifier has numbers of its own, such as 12, 13 and 23.
  int status;
  const char* message;  // a regular expression the output must hold
  // The one refusal written in the internal-error form: the simulator's on a file that is no
  // packed model.
  bool internal_error_form = false;
  // The file a run that succeeds writes without being asked for its name; it is removed after the
  // case.
  const char* leaves = nullptr;
};

// The rows run one after another in the same folder. The checks are EXPECTs, so a failing row does
// not stop those behind it, and each pass ends by removing what the program left.
TEST_F(UserMistakesTest, EveryMistakeEndsWithItsStatusAndAMessageAndLeavesNoFile) {
  // Describes a valid conversion of 1 x 2 x 2 x 8 = 32 bytes, the size of feature.bin. Each row
  // that adds files to it therefore fails for its file alone.
  const std::vector<std::string> convert = {"--src-dim",    "1x2x2x8",     "--dst-dim",    "1x2x2x8",
                                            "--src-layout", "NHWC_NATIVE", "--dst-layout", "NCHW_8C"};
  // `head` is taken by value, so the shared option lists stay unchanged however many rows extend
  // them.
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A 4x4 gray image is 16 bytes, as gray.y has, so the resize rows built on this list differ from
  // a good call only in the file they name.
  const std::vector<std::string> resize = {"--march", "doraq", "--src-size", "4x4", "--dst-size", "2x2"};
  // The names gone.* and net.pb are not made by the set-up. For net.pb the expected message still
  // calls it a tensorflow model, so that refusal must come from the file's name, before an attempt
  // to open it fails. Rows with status 0 are runs that must succeed, and they go through the same
  // checks for leftovers.
  const Mistake kMistakes[] = {
      // The help forms.
      {"cc -h without a topic", kCompiler, {"-h"}, 0, "required options:(.|\n)*optimization options:"},
      {"cc --help without a topic", kCompiler, {"--help"}, 0, "required options:"},
      {"cc -h with a topic", kCompiler, {"-h", "qxir"}, 0, "required options:"},
      {"cc -h with an unknown topic", kCompiler, {"-h", "mxnet2"}, 2, "^ERROR: Invalid name: mxnet2\n$"},
      {"model-check -h without a topic", kChecker, {"-h"}, 0, "required options:"},
      // The compiler's options and model files.
      {"cc on a qxir model without -f",
       kCompiler,
       {"-m", "model.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: model file \"model.qxir\" is a QXDK IR model, .*give -f qxir \\(--framework qxir\\)\n$"},
      {"cc on a tensorflow model without -f",
       kCompiler,
       {"-m", "net.pb", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: model file \"net.pb\" is a tensorflow model, .*give -f tensorflow"},
      {"cc on a packed model without -f",
       kCompiler,
       {"-m", "model.qxm", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: model file \"model.qxm\" is a packed model \\(.qxm\\), the output of qxdk-cc; give the model it "
       "was compiled from\n$"},
      {"cc on a packed model as qxir",
       kCompiler,
       {"-f", "qxir", "-m", "model.qxm", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: Deserialize qxir file model.qxm failed! It is a packed model \\(.qxm\\), not a QXDK IR model"},
      {"cc on a missing model",
       kCompiler,
       {"-f", "qxir", "-m", "gone.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: cannot open model file \"gone.qxir\" No such file or directory\n$"},
      {"cc on an empty model",
       kCompiler,
       {"-f", "qxir", "-m", "empty.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: Deserialize qxir file empty.qxir failed! "},
      {"cc on a cut model",
       kCompiler,
       {"-f", "qxir", "-m", "cut.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: Deserialize qxir file cut.qxir failed! "},
      {"cc with an unknown march",
       kCompiler,
       {"-f", "qxir", "-m", "model.qxir", "--march", "doraq9", "-o", "m.qxm"},
       2,
       "^ERROR: march 'doraq9' is not supported\n$"},
      {"cc without a march",
       kCompiler,
       {"-f", "qxir", "-m", "model.qxir", "-o", "out/m.qxm"},
       2,
       "^ERROR: must specify '--march'\n"},
      {"cc with an unknown framework",
       kCompiler,
       {"-f", "onnx", "-m", "model.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       2,
       "^ERROR: unrecognized framework onnx\n$"},
      {"cc with the framework not built",
       kCompiler,
       {"-f", "caffe", "-m", "model.qxir", "--march", "doraq", "-o", "out/m.qxm"},
       3,
       "^not implemented: file=[0-9a-f]{40}:[0-9]+: qxdk3 not support caffe currently\n$"},
      {"cc with an unknown option", kCompiler, {"--frobnicate"}, 2, "frobnicate"},
      {"cc with a name that is no layout",
       kCompiler,
       {"-f", "qxir", "-m", "model.qxir", "--march", "doraq", "-o", "out/m.qxm", "-j", "1", "--input-layout", "NWHC"},
       2,
       "ERROR: invalid --input-layout 'NWHC': give NHWC, NCHW or TNX_RAW, one per model input, separated by comma\n$"},
      {"cc with an output below a file",
       kCompiler,
       {"-f", "qxir", "-m", "model.qxir", "--march", "doraq", "-o", "file.txt/m.qxm", "-j", "1"},
       2,
       "ERROR: can not open file.txt/m.qxm for writing. Not a directory\n$"},
      // The model checker shares the compiler's model options.
      {"model-check on a qxir model without -f",
       kChecker,
       {"-m", "model.qxir", "--march", "doraq"},
       2,
       "^ERROR: model file \"model.qxir\" is a QXDK IR model, .*give -f qxir"},
      {"model-check on a packed model",
       kChecker,
       {"-f", "qxir", "-m", "model.qxm", "--march", "doraq"},
       2,
       "^ERROR: Deserialize qxir file model.qxm failed! It is a packed model"},
      {"model-check with an unknown march",
       kChecker,
       {"-f", "qxir", "-m", "model.qxir", "--march", "velna7"},
       2,
       "^ERROR: march 'velna7' is not supported\n$"},
      // The simulator.
      {"sim on a qxir model",
       kSimulator,
       {"-f", "model.qxir", "-n", "model", "-i", "input.bin", "-o", "out"},
       2,
       "\nERROR: model.qxir is a layer-IR model \\(.qxir\\), not a packed model: compile it to a .qxm with qxdk-cc "
       "\\(qxdk-cc -f qxir -m model.qxir --march MARCH -o MODEL.qxm\\) and give that to -f\n$"},
      {"sim on a layer-IR model of another name",
       kSimulator,
       {"-f", "layers.bin", "-n", "model", "-i", "input.bin", "-o", "out"},
       2,
       "\nERROR: layers.bin is a layer-IR model \\(.qxir\\), not a packed model: compile it"},
      {"sim with a memory too small for the model",
       kSimulator,
       {"--memory", "1", "-f", "model.qxm", "-n", "model", "-i", "input.bin", "-o", "out"},
       1,
       "\nthe model does not fit the simulated device memory of 1 MiB \\(--memory 1\\): give a larger --memory "
       "\\(in MiB, up to 4095, or leave it out for 1024\\)\n$"},
      {"sim on an empty file",
       kSimulator,
       {"-f", "empty.qxm", "-n", "model", "-i", "input.bin", "-o", "out"},
       1,
       "internal error: Recognize march from qxm failed. qxm file format invalid\\?\nPlease contact QXDK team\n$",
       true},
      {"sim on a cut packed model",
       kSimulator,
       {"-f", "cut.qxm", "-n", "model", "-i", "input.bin", "-o", "out"},
       1,
       "\nqxrtErrorIllegalQXM\nfile=[0-9a-f]{40}\n[0-9]+\ncut.qxm is not a packed model as qxdk-cc writes it \\(cut "
       "short, or changed since\\): compile the model again with qxdk-cc, or copy the file again\n$"},
      {"sim on a missing packed model",
       kSimulator,
       {"-f", "gone.qxm", "-n", "model", "-i", "input.bin", "-o", "out"},
       2,
       "cannot open \\(for reading\\) gone.qxm: No such file or directory\n$"},
      {"sim without -o",
       kSimulator,
       {"-f", "model.qxm", "-n", "model", "-i", "input.bin"},
       2,
       "ERROR: must specify -o \\(--output\\)\n$"},
      {"sim with an output that is a file",
       kSimulator,
       {"-f", "model.qxm", "-n", "model", "-i", "input.bin", "-o", "file.txt"},
       2,
       "ERROR: output path does not exist!\n$"},
      {"sim with an unknown model name",
       kSimulator,
       {"-f", "model.qxm", "-n", "other", "-i", "input.bin", "-o", "out"},
       1,
       "no model named \"other\""},
      {"sim on a missing input",
       kSimulator,
       {"-f", "model.qxm", "-n", "model", "-i", "gone.bin", "-o", "out"},
       2,
       "cannot open \\(for reading\\) gone.bin: No such file or directory\n$"},
      {"sim on an input of the wrong size",
       kSimulator,
       {"-f", "model.qxm", "-n", "model", "-i", "wrong_size.bin", "-o", "out"},
       2,
       "The file size of wrong_size.bin is 4096, expected values: 288"},
      // The reference evaluator.
      {"pred on a packed model",
       kPredictor,
       {"-f", "qxir", "-m", "model.qxm", "-i", "input.bin", "-o", "out/r.onnx"},
       2,
       "^ERROR: Deserialize qxir file model.qxm failed! It is a packed model \\(.qxm\\)"},
      {"pred on a qxir model without -f",
       kPredictor,
       {"-m", "model.qxir", "-i", "input.bin", "-o", "out/r.onnx"},
       2,
       "^ERROR: model file \"model.qxir\" is a QXDK IR model, .*give -f qxir"},
      {"pred on a missing input",
       kPredictor,
       {"-f", "qxir", "-m", "model.qxir", "-i", "gone.bin", "-o", "out/r.onnx"},
       2,
       "gone.bin: No such file or directory\n$"},
      {"pred on an input of the wrong size",
       kPredictor,
       {"-f", "qxir", "-m", "model.qxir", "-i", "wrong_size.bin", "-o", "out/r.onnx"},
       2,
       "The file size of wrong_size.bin is 4096, expected values: 288"},
      {"pred with an output below a file",
       kPredictor,
       {"-f", "qxir", "-m", "model.qxir", "-i", "input.bin", "-o", "file.txt/r.onnx"},
       2,
       "^ERROR: Fail to open file.txt/r.onnx Not a directory\n$"},
      // The tools on packed models.
      {"disas -o on a cut packed model",
       kDisassembler,
       {"-o", "out/listing.txt", "cut.qxm"},
       2,
       "^ERROR: Corrupted QXM\\? cut.qxm has 1000 bytes, but its header says [0-9]+: the file was cut\n$"},
      {"disas -o on a packed model found broken while listing",
       kDisassembler,
       {"-o", "out/listing.txt", "broken_table.qxm"},
       2,
       "ERROR: Corrupted QXM\\? the model table lies outside the file\n$"},
      {"disas -o over a listing on a packed model found broken",
       kDisassembler,
       {"-o", "kept.txt", "broken_table.qxm"},
       2,
       "ERROR: Corrupted QXM\\? the model table lies outside the file\n$"},
      {"disas -o naming a folder lists to standard output",
       kDisassembler,
       {"-o", "out", "model.qxm"},
       0,
       "Model number: 1\n"},
      {"disas on a qxir model", kDisassembler, {"model.qxir"}, 2, "^ERROR: Only QXM is supported\n$"},
      {"disas on a missing file",
       kDisassembler,
       {"gone.qxm"},
       2,
       "^ERROR: Cannot access gone.qxm, abort. No such file or directory\n$"},
      {"pack on a file of unknown kind",
       kPacker,
       {"-o", "out/p.qxm", "model.qxir"},
       2,
       "^ERROR: cannot pack unknown files\n$"},
      {"pack on a cut packed model",
       kPacker,
       {"-o", "out/p.qxm", "cut.qxm"},
       2,
       "^ERROR: Corrupted QXM\\? cut.qxm has 1000 bytes, but its header says [0-9]+: the file was cut\n$"},
      {"pack without inputs", kPacker, {"-o", "out/p.qxm"}, 2, "^ERROR: No input files provided\n$"},
      {"pack without -o says the name it chose",
       kPacker,
       {"model.qxm"},
       0,
       "^INFO: wrote packed_1_models.qxm \\(no -o \\(--output\\) given\\)\n$",
       false,
       "packed_1_models.qxm"},
      {"pack with an output below a file",
       kPacker,
       {"-o", "file.txt/p.qxm", "model.qxm"},
       2,
       "^ERROR: Fail to open file.txt/p.qxm Not a directory\n$"},
      {"perf on a qxir model",
       kPerf,
       {"-o", "out", "model.qxir"},
       2,
       "^ERROR: model.qxir is specified as qxm, but it seems not\n$"},
      {"perf on a cut packed model",
       kPerf,
       {"-o", "out", "cut.qxm"},
       2,
       "^ERROR: Corrupted QXM\\? cut.qxm has 1000 bytes"},
      {"perf with an output folder that is a file",
       kPerf,
       {"-o", "file.txt", "model.qxm"},
       2,
       "^ERROR: cannot open file \\(for writing\\): file.txt/model.json Not a directory\n$"},
      {"attach on a qxir model",
       kAttach,
       {"model.qxir"},
       2,
       "^ERROR: input file name \"model.qxir\" should end with \".qxm\"\n$"},
      {"attach on a cut packed model", kAttach, {"cut.qxm"}, 2, "^ERROR: Corrupted QXM\\? cut.qxm has 1000 bytes"},
      {"attach on a missing file",
       kAttach,
       {"gone.qxm"},
       2,
       "^ERROR: can not open file gone.qxm. No such file or directory\n$"},
      // The data tools.
      {"layout-convert on a missing source", kLayoutConvert,
       with(convert, {"--src-file", "gone.bin", "--dst-file", "out/l.bin"}), 2,
       "^ERROR: cannot open file \\(for reading\\): gone.bin No such file or directory\n$"},
      {"layout-convert on a source of the wrong size", kLayoutConvert,
       with(convert, {"--src-file", "wrong_size.bin", "--dst-file", "out/l.bin"}), 2,
       "^ERROR: 1x2x2x8 NHWC_NATIVE should be 32 bytes, but wrong_size.bin has 4096 bytes\n$"},
      {"layout-convert with an unknown layout",
       kLayoutConvert,
       {"--src-dim", "1x2x2x8", "--dst-dim", "1x2x2x8", "--src-layout", "NHWC_9C", "--dst-layout", "NCHW_8C",
        "--src-file", "feature.bin", "--dst-file", "out/l.bin"},
       2,
       "^No layout type named \"NHWC_9C\", should be one of:\n"},
      {"layout-convert with an output below a file", kLayoutConvert,
       with(convert, {"--src-file", "feature.bin", "--dst-file", "file.txt/l.bin"}), 2,
       "^ERROR: cannot open file \\(for writing\\): file.txt/l.bin Not a directory\n$"},
      {"resize with an unknown march",
       kResize,
       {"--march", "doraq9", "--src-size", "4x4", "--dst-size", "2x2", "--src-file", "gray.y", "--dst-file", "out/r.y"},
       2,
       "^ERROR: doraq9 is not supported.\n$"},
      {"resize on a missing image", kResize, with(resize, {"--src-file", "gone.y", "--dst-file", "out/r.y"}), 2,
       "^ERROR: Fail to open file \\(for reading\\): gone.y No such file or directory\n$"},
      {"resize with an output below a file", kResize,
       with(resize, {"--src-file", "gray.y", "--dst-file", "file.txt/r.y"}), 2,
       "^ERROR: cannot open file \\(for writing\\): file.txt/r.y Not a directory\n$"},
      // The model runner.
      {"verifier on a qxir model",
       kVerifier,
       {"-f", "model.qxir", "-n", "model", "-i", "input.bin", "-o", "out"},
       12,
       "qxm file name must end with .qxm\n"},
      {"verifier on an input without a model name",
       kVerifier,
       {"-f", "model.qxm", "-i", "input.bin", "-o", "out"},
       23,
       "^input files are given, but no model name: name the model they feed with -n \\(--model-name\\); the inputs "
       "of several models are separated by colon ':', their names by comma\n$"},
      {"verifier on a missing packed model",
       kVerifier,
       {"-f", "gone.qxm", "-n", "model", "-i", "input.bin", "-o", "out"},
       13,
       "Cannot open file gone.qxm No such file or directory\n"},
  };
  // Taken once and used for all rows, so it is the state each row has to return to. A new file
  // that a row is meant to find must be made before this line.
  const std::set<std::string> before = Listing(dir_->path());
  for (const Mistake& m : kMistakes) {
    // Adds the row's name to each failure below; without it a failure in this loop would not say
    // which case it belongs to.
    SCOPED_TRACE(m.name);
    const ChildResult run = RunProgram(dir_->path(), m.program, m.args);
    EXPECT_EQ(run.signal, 0) << run.output;
    // A program that could not be started shows up here as well, with the 126 or 127 of
    // RunProgram.
    EXPECT_EQ(run.exit_code, m.status) << run.output;
    EXPECT_TRUE(HoldsPattern(run.output, m.message)) << run.output;
    // The C++ runtime prints this text when an exception leaves the program uncaught. Looking for
    // it tells a deliberate refusal from a crash even where the other output happens to match.
    EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Stack Trace"), std::string::npos) << run.output;
    // A refusal is the error alone: no warning about work that will never be done comes first.
    if (m.status != 0) {
      EXPECT_EQ(run.output.find("WARNING: "), std::string::npos) << run.output;
    }
    // The flag lifts this one check and no other. Only the simulator's row on an empty file sets
    // it, because its expected message itself contains "internal error".
    if (!m.internal_error_form) {
      EXPECT_EQ(run.output.find("internal error"), std::string::npos) << run.output;
    }
    // Checked after each row and not just after the disassembler's, so the row that spoils the
    // file is among those reported. Comparing names before and after would not notice changed
    // contents.
    EXPECT_EQ(ReadTestFile(dir_->File("kept.txt")), "an earlier listing");
    if (m.leaves != nullptr) {
      // The file must be there, and it must be gone again before the folder is listed below, or
      // the wanted output would be counted as a leftover.
      EXPECT_TRUE(fs::is_regular_file(dir_->File(m.leaves))) << m.leaves << " was not written";
      fs::remove(dir_->File(m.leaves));
    }
    const std::set<std::string> after = Listing(dir_->path());
    for (const std::string& name : after) EXPECT_EQ(before.count(name), 1u) << name << " was left behind";
    for (const std::string& name : after) {
      // Clearing leftovers keeps one row's failure from being reported again by those after it.
      // The set is sorted, so a new folder comes before its contents and remove_all takes both;
      // the later call on a path already gone does nothing and does not throw.
      if (before.count(name) == 0) fs::remove_all(name);
    }
  }
}

// The layer-IR model of one addition of the 1 x 4 x 4 x 8 model input "x" (of `type`) and the
// constant "k" of `shape` and `type` holding `bytes` bytes.
std::vector<std::shared_ptr<qxir::Layer>> AddOfConstant(std::vector<uint32_t> shape, qxir::Tensor::element_type_t type,
                                                        std::size_t bytes) {
  // The input and the output are always 1 x 4 x 4 x 8 = 128 elements; only the constant varies, so
  // it is the one thing in the model that can be at fault.
  auto x = std::make_shared<qxir::Tensor>("x", std::vector<uint32_t>{1, 4, 4, 8}, type);
  auto k = std::make_shared<qxir::Tensor>("k", std::move(shape), type);
  // The length comes from `bytes` and not from the shape, which is how the mismatch is made: shape
  // {1, 4, 4, 8} of INT8 with 127 gives a constant one byte short.
  k->data.assign(bytes, 1);
  auto y = std::make_shared<qxir::Tensor>("y", std::vector<uint32_t>{1, 4, 4, 8}, type);
  // One shift for each integer operand, as every reader requires of an addition.
  x->shift = {0};
  k->shift = {0};
  y->shift = {0};
  y->is_model_output = true;
  // The names "add" and "k" are part of the messages the test below expects, so renaming either
  // here means changing the pattern there too.
  return {std::make_shared<qxir::ElementwiseAdd>("add", std::vector<std::shared_ptr<qxir::Tensor>>{x, k},
                                                 std::vector<std::shared_ptr<qxir::Tensor>>{y})};
}

// A constant whose bytes do not fill its shape and element type is the model's fault, named with
// the file, the layer and the constant by every program that reads the model, before any of them
// compiles, checks, evaluates or runs anything of it.
TEST_F(UserMistakesTest, AConstantThatDoesNotFillItsShapeIsNamedByEveryProgramThatReadsTheModel) {
  struct Model {
    const char* file;
    std::vector<uint32_t> shape;
    qxir::Tensor::element_type_t type;
    std::size_t bytes;
    // Becomes the tail of a regular expression, so a character special to one would need escaping
    // here.
    const char* fault;
  };
  // The bytes needed are the product of the shape times the element size: 1 x 4 x 4 x 8 is 128 for
  // int8 and 256 for int16, and a single int32 needs 4. The int16 row holds 128 bytes, right as a
  // count of elements but half the size. The last shape has a zero, so it needs 0 bytes and any
  // content is too much.
  const Model kModels[] = {
      {"short_int8.qxir", {1, 4, 4, 8}, qxir::Tensor::INT8, 127, "holds 127 bytes where its shape of int8 needs 128"},
      {"long_int8.qxir", {1, 4, 4, 8}, qxir::Tensor::INT8, 129, "holds 129 bytes where its shape of int8 needs 128"},
      {"int16_bytes.qxir",
       {1, 4, 4, 8},
       qxir::Tensor::INT16,
       128,
       "holds 128 bytes where its shape of int16 needs 256"},
      {"int32_scalar.qxir", {1}, qxir::Tensor::INT32, 1, "holds 1 bytes where its shape of int32 needs 4"},
      {"no_elements.qxir", {1, 0, 4, 8}, qxir::Tensor::INT8, 32, "holds 32 bytes where its shape of int8 needs 0"},
  };
  struct Program {
    const char* name;
    const char* path;
    // A plain function pointer, so the lambdas in the table can capture nothing; the model's file
    // name is all they are given.
    std::vector<std::string> (*args)(const std::string& model);
    const char* lead;  // what comes before the fault: "@" stands for the model file
  };
  // The five programs share the ending of the message and differ in what leads up to it. Each call
  // is otherwise complete, with the existing input.bin, model.qxm and out, so that the constant is
  // the only reason to refuse.
  const Program kPrograms[] = {
      {"cc", kCompiler,
       [](const std::string& m) -> std::vector<std::string> {
         return {"-f", "qxir", "-m", m, "--march", "doraq", "-o", "out/m.qxm", "-j", "1"};
       },
       "^ERROR: @: "},
      {"model-check", kChecker,
       [](const std::string& m) -> std::vector<std::string> { return {"-f", "qxir", "-m", m, "--march", "doraq-e"}; },
       "^ERROR: @: "},
      {"sim", kSimulator,
       [](const std::string& m) -> std::vector<std::string> {
         // The simulator refuses a layer-IR model in any case, usually with the advice to compile
         // it. Here it must name the bad constant instead, since compiling this model would fail
         // too.
         return {"-f", m, "-n", "model", "-i", "input.bin", "-o", "out"};
       },
       "\nERROR: @ is a layer-IR model \\(.qxir\\), not a packed model, and one no compile takes: "},
      {"pred", kPredictor,
       [](const std::string& m) -> std::vector<std::string> {
         return {"-f", "qxir", "-m", m, "-i", "input.bin", "-o", "out/r.onnx"};
       },
       "^ERROR: @: "},
      {"perf", kPerf,
       [](const std::string& m) -> std::vector<std::string> {
         // The packed model is the good one; the faulty layer-IR model comes in beside it through
         // --model, so the refusal has to come from reading that option's file.
         return {"-o", "out", "--model", m, "model.qxm"};
       },
       "^ERROR: cannot read the layer-IR model @ of --model: @: "},
  };
  const std::set<std::string> before = Listing(dir_->path());
  for (const Model& model : kModels) {
    // Saved under the full path, but passed to the programs by its bare name, since they run
    // inside the folder and their messages repeat the name as it was given.
    const std::string path = dir_->File(model.file);
    // The test relies on the writer storing the mismatched constant as it stands, so that the
    // fault is first met by the program reading the file.
    qxir::SaveQxirModelFile(path, AddOfConstant(model.shape, model.type, model.bytes));
    for (const Program& program : kPrograms) {
      SCOPED_TRACE(std::string(program.name) + " on " + model.file);
      std::string lead = program.lead;
      // Replaces each "@", as perf's lead has two. The search resumes at the start of the inserted
      // name, so it ends only because no model file name contains an "@".
      for (std::size_t at = lead.find('@'); at != std::string::npos; at = lead.find('@', at)) {
        lead.replace(at, 1, model.file);
      }
      // For cc on short_int8.qxir this gives "^ERROR: short_int8.qxir: layer add
      // \(ElementwiseAdd\): constant k holds 127 bytes where its shape of int8 needs 128\n$".
      const std::string want = lead + "layer add \\(ElementwiseAdd\\): constant k " + model.fault + "\n$";
      const ChildResult run = RunProgram(dir_->path(), program.path, program.args(model.file));
      EXPECT_EQ(run.signal, 0) << run.output;
      EXPECT_EQ(run.exit_code, 2) << run.output;
      EXPECT_TRUE(HoldsPattern(run.output, want.c_str())) << want << "\n" << run.output;
      EXPECT_EQ(run.output.find("internal error"), std::string::npos) << run.output;
    }
    // Each model is removed once all programs have read it; otherwise the listing at the end would
    // count it as left behind.
    fs::remove(path);
  }
  // One comparison covers all 25 runs, so a leftover is reported by its file name and not by the
  // program that wrote it.
  for (const std::string& name : Listing(dir_->path())) EXPECT_EQ(before.count(name), 1u) << name << " was left behind";
}

}  // namespace
}  // namespace qxdk

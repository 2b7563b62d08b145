// '@' response files: the arguments of a command line written in files, possibly nested.
#include <cstring>

#include "common/report.h"
#include "common/startup.h"

namespace qxdk {

namespace {

bool NamesResponseFile(const std::string& argument) { return argument.size() >= 2 && argument[0] == '@'; }

bool IsSeparator(char c) { return c == ' ' || c == '\n'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

// `depth` is 1 for a file named on the command line, 2 for a file named inside it, and so on;
// the limit also stops a file that names itself, directly or through others.
void ReadResponseFileAtDepth(const std::string& opts_fn, std::vector<std::string>& out, int depth) {
  QXDK_ASSERT(!opts_fn.empty());
  if (depth > kMaxResponseFileDepth) {
    ReportErrorAndExit("response files nested too deeply (more than ", kMaxResponseFileDepth, "): ", opts_fn);
  }
  std::string text = ReadFileToString(opts_fn);
  text += '\n';

  size_t start = 0;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (!IsSeparator(text[pos])) continue;
    const size_t length = pos - start;
    if (length == 0) {
      start = pos + 1;
      continue;
    }
    std::string argument;
    if (IsQuote(text[start])) {
      // Only a token whose last character closes the opening quote is complete; otherwise the
      // separator belongs to the quoted text and the token grows to the next separator.
      if (length < 2 || text[pos - 1] != text[start]) continue;
      argument = text.substr(start + 1, length - 2);
    } else {
      argument = text.substr(start, length);
    }
    if (NamesResponseFile(argument)) {
      // Relative to the working directory, as on the command line, not to the including file.
      ReadResponseFileAtDepth(argument.substr(1), out, depth + 1);
    } else {
      out.push_back(std::move(argument));
    }
    start = pos + 1;
  }
  // A quoted token still open at the end of the text is dropped.
}

}  // namespace

void ReadResponseFile(const std::string& path, std::vector<std::string>& out) { ReadResponseFileAtDepth(path, out, 1); }

ExpandedArguments ExpandResponseFiles(int argc, char** argv) {
  ExpandedArguments result;
  bool any_response_file = false;
  for (int i = 0; i < argc; ++i) {
    if (argv[i][0] == '@') any_response_file = true;
  }
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!any_response_file) {
      result.args.push_back(argument);
    } else if (NamesResponseFile(argument)) {
      ReadResponseFileAtDepth(argument.substr(1), result.args, 1);
    } else if (!argument.empty()) {
      result.args.push_back(argument);
    }
  }
  // The pointers are taken only once the list is complete, so that no growth moves the strings.
  result.argv.reserve(result.args.size() + 1);
  for (std::string& argument : result.args) result.argv.push_back(argument.data());
  result.argv.push_back(nullptr);
  result.argc = static_cast<int>(result.args.size());
  return result;
}

}  // namespace qxdk

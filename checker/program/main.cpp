// The entry of qxdk-model-check: crash-report start-up, '@' expansion, then the model check,
// whose result is the exit status.
#include <cstdlib>
#include <iostream>
#include <string>

#include "checker/program/model_check.h"
#include "common/report.h"
#include "common/startup.h"

int main(int argc, char** argv) {
  // The crash handler may run during static destruction, so the text is never freed.
  static const std::string* const version_text = new std::string(qxdk::BuildVersionText());
  qxdk::PrepareCrashReport(argc, argv, version_text->c_str());
  if (const int result = qxdk::RegisterCrashHandlers(); result != 0) {
    qxdk::ReportErrorAndExit("register signal handlers for stack trace error code ", result);
  }
  qxdk::ExpandedArguments expanded = qxdk::ExpandResponseFiles(argc, argv);
  const int32_t status = qxdk::ModelCheckMain(expanded.argc, expanded.argv.data());
  std::cout.flush();
  // A status of -1 (the first generation's march-independent stage) ends the process with 255.
  std::exit(status);
}

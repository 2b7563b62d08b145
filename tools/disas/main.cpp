// qxdk-disas: lists a packed model as text or JSON.
#include "tools/common/tool_main.h"
#include "tools/disas/disas.h"

int main(int argc, char** argv) { return qxdk::RunToolMain(argc, argv, qxdk::DisasMain); }

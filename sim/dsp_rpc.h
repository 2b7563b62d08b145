// The DSP remote calls of the host: each task runs the runtime's DSP node executor on a host
// thread of its own, and the wait joins it.
#pragma once

#include <cstdint>

extern "C" {

/// Starts a task on `data` (a qxrt_dsp_task_t) with the control record `control` (command at
/// byte 4, value at byte 8; only command 66 is carried out) and writes its handle (255, 256, ...
/// in call order) through `task`: 0, or -1 after a message for a null pointer or another command.
int32_t qxDSPRpc(void** task, void* data, void* ignored, const void* control);
/// Joins the task and removes it: the executor's status; -1 after a message for a handle that no
/// task has (never handed out, or already collected), and -1 for a task whose command was refused.
int32_t qxDSPWaitTaskDone(void* task);
/// 0; the wait releases the task.
int32_t qxDSPReleaseTask(void* task);

}  // extern "C"

// Tells a library's unload whether the process is ending (exit(), or a
// return from main) or the host is closing the library (dlclose): glibc
// runs the same static destructors for both. An armed watch holds an exit
// handler of its own, which exit() runs before the library's unload
// whether the host loaded the library with dlopen or was linked against it,
// while a dlclose runs only the handlers registered for the library itself.
// One watch per copy of the library in memory.
#pragma once

namespace tamlix::platform {

// Arms the watch; later calls do nothing until it is disarmed. Only once the
// host's main has begun (from an export, never from the library's load): a
// handler registered before glibc's own exit handler would run after the
// unload. Any thread.
void ArmExitWatch() noexcept;

// True once exit() has begun in this process (a forked child's own exit
// included) and the watch was armed before.
bool ProcessExiting() noexcept;

// Takes the handler away, so that it never outlives the library's code: the
// unload's last step. The watch may then be armed again.
void DisarmExitWatch() noexcept;

}  // namespace tamlix::platform

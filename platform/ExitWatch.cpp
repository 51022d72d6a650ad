#include "ExitWatch.h"

#include <atomic>

// The C++ ABI's exit-handler list (glibc): a handler registered with a key
// runs at exit, or when that key is finalised, whichever comes first.
extern "C" int __cxa_atexit(void (*handler)(void*), void* arg, void* key);
extern "C" void __cxa_finalize(void* key);

namespace tamlix::platform {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_exiting{false};
// The handler's key: its own, so that a dlclose (which finalises the
// library's key) does not run it.
char g_key;

void OnExit(void*) { g_exiting.store(true, std::memory_order_release); }

}  // namespace

void ArmExitWatch() noexcept {
  if (g_armed.exchange(true, std::memory_order_acq_rel)) return;
  if (__cxa_atexit(OnExit, nullptr, &g_key) != 0) g_armed.store(false, std::memory_order_release);
}

bool ProcessExiting() noexcept { return g_exiting.load(std::memory_order_acquire); }

void DisarmExitWatch() noexcept {
  if (!g_armed.exchange(false, std::memory_order_acq_rel)) return;
  __cxa_finalize(&g_key);  // runs the handler if exit has not
  g_exiting.store(false, std::memory_order_release);
}

}  // namespace tamlix::platform

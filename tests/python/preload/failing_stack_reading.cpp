// A pthread_getattr_np for the Python tests of threads whose stack bounds
// cannot be read, preloaded (LD_PRELOAD) into a child: on threads other
// than the process's first it fails with ENOMEM, as the C library's does
// when its allocation fails, on each thread's first reading, its first two
// or every one, as QV_FAILING_STACK_READING says ("once", "twice",
// "always"; unset or anything else, never). The variable is read at each
// call, so a child may change it (os.environ) between threads. Otherwise
// the C library's reading answers.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

thread_local int readings = 0;

// How many of a thread's readings fail; -1 for every one.
int failures() {
  const char* mode = std::getenv("QV_FAILING_STACK_READING");
  if (mode == nullptr) return 0;
  if (std::strcmp(mode, "always") == 0) return -1;
  if (std::strcmp(mode, "twice") == 0) return 2;
  return std::strcmp(mode, "once") == 0 ? 1 : 0;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) noexcept {
  using Reading = int (*)(pthread_t, pthread_attr_t*);
  static const auto c_library_reading = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  if (syscall(SYS_gettid) != getpid()) {
    const int failing = failures();
    if (failing < 0 || readings++ < failing) return ENOMEM;
  }
  return c_library_reading(thread, attr);
}

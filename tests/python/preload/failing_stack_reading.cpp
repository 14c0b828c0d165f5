// A pthread_getattr_np for the Python tests of threads whose stack bounds
// cannot be read by the C library, preloaded (LD_PRELOAD) into a child: on
// threads other than the process's first it fails on each thread's first
// reading, its first two or every one, as QV_FAILING_STACK_READING says
// ("once", "twice", "always"; unset or anything else, never), with the
// error QV_FAILING_STACK_READING_ERROR names: "EPERM", as the C library's
// does where the system refuses it the thread's CPU affinity (a sandbox's
// filter), or else ENOMEM, as where its allocation fails. The variables
// are read at each call, so a child may change them (os.environ) between
// threads. Otherwise the C library's reading answers.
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

int failure() {
  const char* error = std::getenv("QV_FAILING_STACK_READING_ERROR");
  return error != nullptr && std::strcmp(error, "EPERM") == 0 ? EPERM : ENOMEM;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) noexcept {
  using Reading = int (*)(pthread_t, pthread_attr_t*);
  static const auto c_library_reading = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  if (syscall(SYS_gettid) != getpid()) {
    const int failing = failures();
    if (failing < 0 || readings++ < failing) return failure();
  }
  return c_library_reading(thread, attr);
}

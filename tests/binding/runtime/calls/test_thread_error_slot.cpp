// Parking Python exceptions per thread: each thread takes back only what it
// parked, a second park replaces (and releases) the first, and clearing
// drops the entry.
#include <gtest/gtest.h>

#include <thread>

#include "embedded_python.h"
#include "python/runtime/calls/thread_error_slot.h"

namespace quenvik::testing {
namespace {

TEST(ThreadErrorSlot, TakeGivesTheParkedExceptionOnce) {
  py::ThreadErrorSlot slot;
  PyRef exception = eval_python("ValueError('parked')");
  slot.park(PyRef::borrow(exception.get()));
  EXPECT_EQ(slot.take().get(), exception.get());
  EXPECT_FALSE(slot.take());
}

TEST(ThreadErrorSlot, ParkReplacesAndClearDrops) {
  py::ThreadErrorSlot slot;
  PyRef names = run_python(
      "import weakref\n"
      "class Parked(Exception): pass\n"
      "first, second = Parked('first'), Parked('second')\n"
      "first_ref = weakref.ref(first)\n");
  ASSERT_TRUE(names);
  slot.park(PyRef::borrow(PyDict_GetItemString(names.get(), "first")));
  slot.park(PyRef::borrow(PyDict_GetItemString(names.get(), "second")));
  run_python("del names['first']\nassert names['first_ref']() is None, 'the replaced exception is still held'",
             {{"names", names.get()}});
  slot.clear();
  EXPECT_FALSE(slot.take());
}

TEST(ThreadErrorSlot, EachThreadTakesOnlyItsOwnException) {
  auto slot = std::make_shared<py::ThreadErrorSlot>();
  PyRef main_exception = eval_python("ValueError('main')");
  slot->park(PyRef::borrow(main_exception.get()));
  PyObject* taken_by_worker = nullptr;
  bool worker_saw_nothing_first = false;
  // The worker parks its own exception while the main thread's is parked.
  Py_BEGIN_ALLOW_THREADS std::thread worker([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    worker_saw_nothing_first = !slot->take();
    slot->park(PyRef::steal(PyObject_CallFunction(PyExc_KeyError, "s", "worker")));
    taken_by_worker = slot->take().release();
    PyGILState_Release(state);
  });
  worker.join();
  Py_END_ALLOW_THREADS PyRef worker_exception = PyRef::steal(taken_by_worker);
  EXPECT_TRUE(worker_saw_nothing_first);
  run_python("assert type(worker) is KeyError", {{"worker", worker_exception.get()}});
  EXPECT_EQ(slot->take().get(), main_exception.get());
}

}  // namespace
}  // namespace quenvik::testing

// An object of type T for each thread, made at the thread's first call and
// destroyed when the thread ends. For buffers reused from call to call.
//
// On POSIX this is a thread_local. mingw-w64's runtime destroys thread_local
// objects from a thread-exit hook whose order against the release of the
// thread's storage is not fixed, so an object with a destructor there can
// corrupt the heap when its thread ends (the HTTP server's extra threads do).
// Windows keeps the object in fiber-local storage instead, whose callback
// runs at thread exit before anything is released.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <memory>
#endif

#include <optional>

namespace kerbday {

template <class T>
T& perThread() {
#ifdef _WIN32
  static const DWORD slot = ::FlsAlloc([](void* p) { std::unique_ptr<T> owned(static_cast<T*>(p)); });
  auto* p = static_cast<T*>(::FlsGetValue(slot));
  if (p == nullptr) {
    auto made = std::make_unique<T>();
    p = made.get();
    ::FlsSetValue(slot, made.release());
  }
  return *p;
#else
  thread_local T t;
  return t;
#endif
}

// The calling thread's spare T for the length of one use, reused from use to
// use so that its buffers keep their room; a use nested inside another on
// the same thread finds the spare taken and gets a T of its own. When the
// loan ends, t.release() runs (T bounds there what it keeps).
template <class T>
class SpareLoan {
 public:
  SpareLoan() : slot_(perThread<Slot>()), t_(slot_.busy ? own_.emplace() : slot_.t) {
    if (&t_ == &slot_.t) slot_.busy = true;
  }
  ~SpareLoan() {
    t_.release();
    if (&t_ == &slot_.t) slot_.busy = false;
  }
  SpareLoan(const SpareLoan&) = delete;
  SpareLoan& operator=(const SpareLoan&) = delete;

  T& operator*() { return t_; }
  T* operator->() { return &t_; }

 private:
  struct Slot {
    T t;
    bool busy = false;
  };
  Slot& slot_;
  std::optional<T> own_;
  T& t_;
};

}  // namespace kerbday

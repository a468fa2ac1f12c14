// Lock mistakes that clang's thread-safety analysis must refuse, one per
// case, each compiled alone by the tests in tests/CMakeLists.txt with
// -Werror=thread-safety; without a case this file holds the same code with
// the lock held, which must build.
#include "mutex.h"

class Counter {
 public:
  void Add() {
#if defined(CASE_write_without_lock)
    ++count_;
#else
    MutexLock lock(mu_);
    ++count_;
    changed_.Signal();
#endif
  }
  int Get() {
#if defined(CASE_read_without_lock)
    return count_;
#else
    MutexLock lock(mu_);
    return count_;
#endif
  }
  void Reset() {
#if defined(CASE_call_without_lock)
    ResetLocked();
#else
    MutexLock lock(mu_);
    ResetLocked();
#endif
  }
  void WaitForOne() {
#if defined(CASE_wait_without_lock)
    changed_.Wait(mu_);
#else
    MutexLock lock(mu_);
    while (count_ == 0) changed_.Wait(mu_);
#endif
  }
  int ReadAfterUnlock() {
    MutexLock lock(mu_);
    int seen = count_;
    lock.Unlock();
#if defined(CASE_read_after_unlock)
    seen += count_;
#endif
    lock.Lock();
    return seen + count_;
  }

 private:
  void ResetLocked() REQUIRES(mu_) { count_ = 0; }

  Mutex mu_;
  CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
};

int Use() {
  Counter c;
  c.Add();
  c.Reset();
  c.WaitForOne();
  return c.Get() + c.ReadAfterUnlock();
}

// Preloaded into ThreadSanitizer test runs (see scripts/test-sanitizers).
//
// Debian's abseil is built without ThreadSanitizer, so TSan does not see
// absl::Mutex, absl::CondVar or absl::Notification hand memory from one
// thread to the next, and reports every guarded access as a race. This
// library sits in front of abseil's own functions (it is preloaded, so the
// dynamic linker binds every call to it, gRPC's included), tells TSan what
// each one does to the happens-before order, and calls the real one.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

// Weak: other programs that the tests start (psql, openssl) inherit the
// preload without the TSan runtime, and then nothing is annotated.
extern "C" {
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
}

namespace {

// The real function behind `symbol`, found once.
template <typename Fn>
Fn Real(const char* symbol) {
  void* fn = dlsym(RTLD_NEXT, symbol);
  if (fn == nullptr) {
    std::fprintf(stderr, "absl_sync_annotations: %s not found\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Fn>(fn);
}

#define REAL(symbol, Fn) static const auto real = Real<Fn>(symbol)

void Acquire(const void* mu) {
  if (__tsan_acquire != nullptr) __tsan_acquire(const_cast<void*>(mu));
}
void Release(const void* mu) {
  if (__tsan_release != nullptr) __tsan_release(const_cast<void*>(mu));
}

// abseil evaluates a waiter's condition with the mutex held, but inside its
// own code, in the waiter's thread or in the one unlocking; so the condition
// is wrapped to acquire and release around each evaluation.
class AnnotatedCondition {
 public:
  AnnotatedCondition(const absl::Mutex* mu, const absl::Condition& cond) : mu_(mu), cond_(cond) {}
  absl::Condition Get() const { return absl::Condition(&Eval, this); }

 private:
  static bool Eval(const AnnotatedCondition* self) {
    Acquire(self->mu_);
    bool met = self->cond_.Eval();
    Release(self->mu_);
    return met;
  }
  const absl::Mutex* mu_;
  const absl::Condition& cond_;
};

// Notification's flag follows its mutex; HasBeenNotified reads it inline, in
// instrumented code, so a release on the flag's address pairs with that read.
void* NotificationFlag(const absl::Notification* n) {
  static_assert(sizeof(absl::Notification) >= sizeof(absl::Mutex) + 1);
  return reinterpret_cast<char*>(const_cast<absl::Notification*>(n)) + sizeof(absl::Mutex);
}

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

void Mutex::Lock() {
  REAL("_ZN4absl7debian35Mutex4LockEv", void (*)(Mutex*));
  real(this);
  Acquire(this);
}
void Mutex::ReaderLock() {
  REAL("_ZN4absl7debian35Mutex10ReaderLockEv", void (*)(Mutex*));
  real(this);
  Acquire(this);
}
bool Mutex::TryLock() {
  REAL("_ZN4absl7debian35Mutex7TryLockEv", bool (*)(Mutex*));
  bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}
bool Mutex::ReaderTryLock() {
  REAL("_ZN4absl7debian35Mutex13ReaderTryLockEv", bool (*)(Mutex*));
  bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}
void Mutex::Unlock() {
  REAL("_ZN4absl7debian35Mutex6UnlockEv", void (*)(Mutex*));
  Release(this);
  real(this);
}
void Mutex::ReaderUnlock() {
  REAL("_ZN4absl7debian35Mutex12ReaderUnlockEv", void (*)(Mutex*));
  Release(this);
  real(this);
}

// The *When forms return holding the mutex whatever the result.
void Mutex::LockWhen(const Condition& cond) {
  REAL("_ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE", void (*)(Mutex*, const Condition&));
  real(this, AnnotatedCondition(this, cond).Get());
  Acquire(this);
}
void Mutex::ReaderLockWhen(const Condition& cond) {
  REAL("_ZN4absl7debian35Mutex14ReaderLockWhenERKNS0_9ConditionE",
       void (*)(Mutex*, const Condition&));
  real(this, AnnotatedCondition(this, cond).Get());
  Acquire(this);
}
bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  REAL("_ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE",
       bool (*)(Mutex*, const Condition&, Duration));
  bool met = real(this, AnnotatedCondition(this, cond).Get(), timeout);
  Acquire(this);
  return met;
}
bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  REAL("_ZN4absl7debian35Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE",
       bool (*)(Mutex*, const Condition&, Time));
  bool met = real(this, AnnotatedCondition(this, cond).Get(), deadline);
  Acquire(this);
  return met;
}
bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  REAL("_ZN4absl7debian35Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE",
       bool (*)(Mutex*, const Condition&, Duration));
  bool met = real(this, AnnotatedCondition(this, cond).Get(), timeout);
  Acquire(this);
  return met;
}
bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  REAL("_ZN4absl7debian35Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE",
       bool (*)(Mutex*, const Condition&, Time));
  bool met = real(this, AnnotatedCondition(this, cond).Get(), deadline);
  Acquire(this);
  return met;
}

// Waiting gives the mutex up and takes it back.
void Mutex::Await(const Condition& cond) {
  REAL("_ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE", void (*)(Mutex*, const Condition&));
  Release(this);
  real(this, AnnotatedCondition(this, cond).Get());
  Acquire(this);
}
bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  REAL("_ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE",
       bool (*)(Mutex*, const Condition&, Duration));
  Release(this);
  bool met = real(this, AnnotatedCondition(this, cond).Get(), timeout);
  Acquire(this);
  return met;
}
bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  REAL("_ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE",
       bool (*)(Mutex*, const Condition&, Time));
  Release(this);
  bool met = real(this, AnnotatedCondition(this, cond).Get(), deadline);
  Acquire(this);
  return met;
}
void CondVar::Wait(Mutex* mu) {
  REAL("_ZN4absl7debian37CondVar4WaitEPNS0_5MutexE", void (*)(CondVar*, Mutex*));
  Release(mu);
  real(this, mu);
  Acquire(mu);
}
bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  REAL("_ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE",
       bool (*)(CondVar*, Mutex*, Duration));
  Release(mu);
  bool timed_out = real(this, mu, timeout);
  Acquire(mu);
  return timed_out;
}
bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  REAL("_ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE",
       bool (*)(CondVar*, Mutex*, Time));
  Release(mu);
  bool timed_out = real(this, mu, deadline);
  Acquire(mu);
  return timed_out;
}

void Notification::Notify() {
  REAL("_ZN4absl7debian312Notification6NotifyEv", void (*)(Notification*));
  Release(NotificationFlag(this));
  real(this);
}
void Notification::WaitForNotification() const {
  REAL("_ZNK4absl7debian312Notification19WaitForNotificationEv", void (*)(const Notification*));
  real(this);
  Acquire(NotificationFlag(this));
}
bool Notification::WaitForNotificationWithTimeout(Duration timeout) const {
  REAL("_ZNK4absl7debian312Notification30WaitForNotificationWithTimeoutENS0_8DurationE",
       bool (*)(const Notification*, Duration));
  bool notified = real(this, timeout);
  if (notified) Acquire(NotificationFlag(this));
  return notified;
}
bool Notification::WaitForNotificationWithDeadline(Time deadline) const {
  REAL("_ZNK4absl7debian312Notification31WaitForNotificationWithDeadlineENS0_4TimeE",
       bool (*)(const Notification*, Time));
  bool notified = real(this, deadline);
  if (notified) Acquire(NotificationFlag(this));
  return notified;
}

ABSL_NAMESPACE_END
}  // namespace absl

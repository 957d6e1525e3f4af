// Lock annotations for clang's -Wthread-safety, and a mutex that carries them.
//
// The node's lock order is written into the types: every field a mutex guards says so with
// GUARDED_BY, every function that expects a lock held says so with REQUIRES, and the order
// between two node locks with ACQUIRED_BEFORE. A clang build with -Wthread-safety then
// refuses a read without the lock or a lock taken in the wrong order. Other compilers see
// empty macros.
//
// std::mutex carries no annotations in libstdc++, so the node locks through Mutex and
// MutexLock below. A thread that failed while holding a lock cannot leave it poisoned:
// there is no such state, the next holder simply takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QMAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QMAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QMAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QMAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QMAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QMAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QMAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QMAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QMAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QMAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QMAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QMAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QMAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QMAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QMAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qmar {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    if (m_mutex.try_lock()) return;
    m_sleepers.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
      std::atomic<unsigned>& count;
      ~Leave() { count.fetch_sub(1, std::memory_order_relaxed); }
    } leave{m_sleepers};
    m_mutex.lock();
  }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // For condition waits, which need the standard type.
  std::mutex& native() { return m_mutex; }

  // How many threads found the mutex held in lock() (or a MutexLock) and wait for it now.
  // A caller that waits awake for the mutex, trying it between pauses, leaves it to them
  // once there are any: it would otherwise take the mutex again and again as it is let go,
  // before a woken sleeper is back on a core, and keep a sleeper out for as long as such
  // callers keep coming.
  unsigned sleepers() const { return m_sleepers.load(std::memory_order_relaxed); }

 private:
  std::mutex m_mutex;
  std::atomic<unsigned> m_sleepers{0};
};

// Holds a Mutex for its scope. wait() and wait_until() release it while they wait on a
// condition variable and hold it again when they return, as the analysis assumes.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex), m_lock(take(mutex)) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Let go of the mutex for a while, and take it again, inside the scope: the analysis
  // follows both, and the destructor releases only what is still held.
  void unlock() RELEASE() { m_lock.unlock(); }
  void lock() ACQUIRE() { m_lock = take(m_mutex); }

  void wait(std::condition_variable& condition) { condition.wait(m_lock); }
  template <class TimePoint>
  std::cv_status wait_until(std::condition_variable& condition, const TimePoint& until) {
    return condition.wait_until(m_lock, until);
  }
  template <class Duration>
  std::cv_status wait_for(std::condition_variable& condition, const Duration& duration) {
    return condition.wait_for(m_lock, duration);
  }

 private:
  // Takes the mutex through Mutex::lock(), so that a wait for it is counted there.
  static std::unique_lock<std::mutex> take(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.lock();
    return std::unique_lock<std::mutex>(mutex.native(), std::adopt_lock);
  }

  Mutex& m_mutex;
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace qmar

// Sleeping on a word of memory and waking its sleepers, for the chain's worker pool. A wake
// is one bare system call that never waits itself, and a sleeper needs no lock to leave its
// sleep (a futex where the system has one).
#pragma once

#include <atomic>
#include <cstdint>

namespace qmar::chain {

// Sleeps while `word` holds `seen`; may return early (a wake meant for another sleeper, a
// signal): callers look at the word again.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen);

// Wakes up to `count` threads asleep on `word`.
void wake_sleepers(std::atomic<std::uint32_t>& word, int count);

}  // namespace qmar::chain

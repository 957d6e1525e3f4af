#include "node/net/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "node/net/peer.h"

namespace qmar {
namespace {

using namespace std::chrono_literals;

Bytes frame_of(std::size_t n) { return Bytes(n, 0x5a); }

TEST(SendQueue, AWaitingPushTestsTheTotalBeforeTheFrame) {
  SendQueue q;
  ASSERT_EQ(q.push_waiting(frame_of(SEND_QUEUE_WAIT_BYTES - 1)), PushOutcome::Pushed);
  // Still below 4 MiB before it: a 1 MiB frame goes in at once and the total passes 4 MiB.
  ASSERT_EQ(q.push_waiting(frame_of(1'048'576)), PushOutcome::Pushed);
  EXPECT_EQ(q.queued_bytes(), SEND_QUEUE_WAIT_BYTES - 1 + 1'048'576);

  // The next direct send waits until the writer has taken frames and the total is below 4 MiB.
  std::atomic<bool> pushed{false};
  std::thread sender([&] {
    EXPECT_EQ(q.push_waiting(frame_of(10)), PushOutcome::Pushed);
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  ASSERT_TRUE(q.next().has_value());  // the first, large frame
  sender.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.queued_bytes(), 1'048'576u + 10);
}

TEST(SendQueue, ARefusingPushAdmitsExactlyTwelveMebibytes) {
  SendQueue q;
  ASSERT_EQ(q.push_or_refuse(frame_of(SEND_QUEUE_REFUSE_BYTES - 100)), PushOutcome::Pushed);
  EXPECT_EQ(q.push_or_refuse(frame_of(101)), PushOutcome::Refused);
  EXPECT_EQ(q.queued_bytes(), SEND_QUEUE_REFUSE_BYTES - 100);  // a refused frame leaves no trace
  EXPECT_EQ(q.push_or_refuse(frame_of(100)), PushOutcome::Pushed);
  EXPECT_EQ(q.queued_bytes(), SEND_QUEUE_REFUSE_BYTES);
  EXPECT_EQ(q.push_or_refuse(frame_of(1)), PushOutcome::Refused);
  EXPECT_EQ(q.push_or_refuse(Bytes{}), PushOutcome::Pushed);  // an empty frame never passes the limit
}

TEST(SendQueue, ClosingDropsTheFramesAndWakesEveryWaiter) {
  SendQueue q;
  ASSERT_EQ(q.push_waiting(frame_of(SEND_QUEUE_WAIT_BYTES)), PushOutcome::Pushed);
  PushOutcome waited = PushOutcome::Pushed;
  std::thread sender([&] { waited = q.push_waiting(frame_of(1)); });
  SendQueue empty;
  std::optional<Bytes> taken = Bytes{1};
  std::thread writer([&] { taken = empty.next(); });
  std::this_thread::sleep_for(30ms);
  q.close();
  empty.close();
  sender.join();
  writer.join();
  EXPECT_EQ(waited, PushOutcome::Closed);
  EXPECT_FALSE(taken.has_value());
  EXPECT_FALSE(q.next().has_value());  // frames queued before the close are gone
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.push_or_refuse(frame_of(1)), PushOutcome::Closed);
  EXPECT_EQ(q.push_waiting(frame_of(1)), PushOutcome::Closed);
}

TEST(SendQueue, FramesComeOutOldestFirst) {
  SendQueue q;
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(q.push_or_refuse(Bytes{i}), PushOutcome::Pushed);
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(q.next(), Bytes{i});
  EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(SendQueue, ABatchJoinsFramesUpToItsSizeAndALargeFrameComesAlone) {
  SendQueue q;
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(q.push_or_refuse(Bytes(10, i)), PushOutcome::Pushed);
  ASSERT_EQ(q.push_or_refuse(Bytes(100, 4)), PushOutcome::Pushed);
  ASSERT_EQ(q.push_or_refuse(Bytes(5, 5)), PushOutcome::Pushed);
  std::optional<Bytes> first = q.next_batch(30, 1'000);
  ASSERT_TRUE(first);
  Bytes expected;
  for (std::uint8_t i = 1; i <= 3; ++i) expected.insert(expected.end(), 10, i);
  EXPECT_EQ(*first, expected);  // three frames, in order; the fourth would pass 30
  EXPECT_EQ(q.queued_bytes(), 105u);
  EXPECT_EQ(q.next_batch(30, 1'000), Bytes(100, 4));  // larger than a batch: alone
  EXPECT_EQ(q.next_batch(30, 1'000), Bytes(5, 5));
  // Frames of the joining size or more are never joined, before or after.
  for (std::uint8_t i = 6; i <= 8; ++i) ASSERT_EQ(q.push_or_refuse(Bytes(i == 7 ? 8 : 2, i)), PushOutcome::Pushed);
  EXPECT_EQ(q.next_batch(30, 8), Bytes(2, 6));
  EXPECT_EQ(q.next_batch(30, 8), Bytes(8, 7));
  EXPECT_EQ(q.next_batch(30, 8), Bytes(2, 8));
  EXPECT_EQ(q.queued_bytes(), 0u);
  // A waiting sender is let in once a batch has taken the total below 4 MiB.
  ASSERT_EQ(q.push_waiting(frame_of(SEND_QUEUE_WAIT_BYTES)), PushOutcome::Pushed);
  std::thread sender([&] { EXPECT_EQ(q.push_waiting(frame_of(1)), PushOutcome::Pushed); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.next_batch(64, 64));
  sender.join();
  EXPECT_EQ(q.queued_bytes(), 1u);
}

TEST(SendQueue, TheWriterTakesEveryWaitingFrameUpToItsLimitWithTheOldestWhateverItsSize) {
  SendQueue q;
  struct Case {
    std::vector<std::size_t> queued;
    std::size_t limit;
    std::size_t taken;  // frames taken in one call
  };
  const std::vector<Case> cases = {
      {{10, 10, 10}, 30, 3},   // exactly the limit
      {{10, 10, 11}, 30, 2},   // the third would pass it
      {{100, 1, 1}, 30, 1},    // the oldest alone, larger than the limit, uncopied
      {{0, 0, 30, 0}, 30, 4},  // empty frames never pass it
      {{1}, 1'000, 1},
  };
  for (const Case& c : cases) {
    std::uint8_t tag = 0;
    std::uint64_t total = 0;
    for (std::size_t n : c.queued) {
      ASSERT_EQ(q.push_or_refuse(Bytes(n, ++tag)), PushOutcome::Pushed);
      total += n;
    }
    std::vector<SharedFrame> out{std::make_shared<const Bytes>(Bytes{0xee})};  // taken ones go after
    ASSERT_TRUE(q.take_waiting(out, c.limit));
    ASSERT_EQ(out.size(), 1 + c.taken);
    std::uint64_t taken_bytes = 0;
    for (std::size_t i = 0; i < c.taken; ++i) {
      EXPECT_EQ(*out[1 + i], Bytes(c.queued[i], static_cast<std::uint8_t>(i + 1)));  // oldest first
      taken_bytes += c.queued[i];
    }
    EXPECT_EQ(q.queued_bytes(), total - taken_bytes);
    EXPECT_EQ(q.queued_frames(), c.queued.size() - c.taken);
    while (q.queued_frames() > 0) ASSERT_TRUE(q.next());
  }

  // It waits for a frame like next(), lets a waiting sender in, and ends with the close.
  ASSERT_EQ(q.push_waiting(frame_of(SEND_QUEUE_WAIT_BYTES)), PushOutcome::Pushed);
  std::thread sender([&] { EXPECT_EQ(q.push_waiting(frame_of(1)), PushOutcome::Pushed); });
  std::this_thread::sleep_for(20ms);
  std::vector<SharedFrame> out;
  ASSERT_TRUE(q.take_waiting(out, 64));
  sender.join();
  out.clear();
  ASSERT_TRUE(q.take_waiting(out, 64));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], frame_of(1));
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(q.push_or_refuse(Bytes{7}), PushOutcome::Pushed);
  });
  out.clear();
  ASSERT_TRUE(q.take_waiting(out, 64));
  late.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], Bytes{7});
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.close();
  });
  out.clear();
  EXPECT_FALSE(q.take_waiting(out, 64));
  closer.join();
  EXPECT_TRUE(out.empty());
}

void wait_for_waiting_taker(const SendQueue& q) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!q.taker_waiting()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the taker never waited";
    std::this_thread::yield();
  }
}

void wait_for_lingering_taker(const SendQueue& q) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!q.taker_lingering()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the taker never lingered";
    std::this_thread::yield();
  }
}

TEST(SendQueue, AWokenWriterTakesTheBurstBehindTheFirstFrameInOneGo) {
  SendQueue q;
  // A taker woken by the first frame waits out the linger, then takes what came meanwhile.
  std::vector<SharedFrame> out;
  std::thread taker([&] { ASSERT_TRUE(q.take_burst(out, 64, 2s)); });
  wait_for_waiting_taker(q);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(q.push_or_refuse(Bytes{i}), PushOutcome::Pushed);
  taker.join();
  ASSERT_EQ(out.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(*out[i], Bytes{static_cast<std::uint8_t>(i + 1)});
  EXPECT_EQ(q.queued_bytes(), 0u);

  // Frames already there are taken at once, without the linger; the byte limit holds.
  ASSERT_EQ(q.push_or_refuse(frame_of(40)), PushOutcome::Pushed);
  ASSERT_EQ(q.push_or_refuse(frame_of(40)), PushOutcome::Pushed);
  out.clear();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(q.take_burst(out, 64, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q.queued_bytes(), 40u);
  (void)q.next();

  // A close during the linger ends the take with nothing, and what was queued is dropped.
  out.clear();
  std::thread closing_taker([&] { EXPECT_FALSE(q.take_burst(out, 64, 2s)); });
  wait_for_waiting_taker(q);
  ASSERT_EQ(q.push_or_refuse(Bytes{9}), PushOutcome::Pushed);
  q.close();
  closing_taker.join();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(q.queued_frames(), 0u);
}

TEST(SendQueue, AWriterBackRightAfterABurstLingersOnceMoreBeforeItWaits) {
  // The rest of a burst still being queued finds it awake: a push then wakes no one, and
  // what came is taken when the linger is over.
  constexpr auto LINGER = 300ms;
  SendQueue q;
  std::vector<SharedFrame> out;
  ASSERT_EQ(q.push_or_refuse(Bytes{1}), PushOutcome::Pushed);
  ASSERT_TRUE(q.take_burst(out, 64, LINGER));
  out.clear();
  // Back for more with nothing queued: it waits only once the linger has passed (a lower
  // bound: the linger is a sleep of at least that long).
  const auto back = std::chrono::steady_clock::now();
  std::thread taker([&] { ASSERT_TRUE(q.take_burst(out, 64, LINGER)); });
  wait_for_waiting_taker(q);
  EXPECT_GE(std::chrono::steady_clock::now() - back, LINGER);
  ASSERT_EQ(q.push_or_refuse(Bytes{2}), PushOutcome::Pushed);
  taker.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], Bytes{2});

  // A frame that comes during that linger is taken at its end, without a wait.
  out.clear();
  std::thread second([&] { ASSERT_TRUE(q.take_burst(out, 64, LINGER)); });
  ASSERT_EQ(q.push_or_refuse(Bytes{3}), PushOutcome::Pushed);
  second.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0], Bytes{3});

  // A queue that never gave a burst waits at once, and a close during the linger ends the
  // take with nothing.
  SendQueue fresh;
  std::thread first([&] { EXPECT_FALSE(fresh.take_burst(out, 64, 60s)); });
  wait_for_waiting_taker(fresh);
  fresh.close();
  first.join();
  out.clear();
  ASSERT_EQ(q.push_or_refuse(Bytes{4}), PushOutcome::Pushed);
  ASSERT_TRUE(q.take_burst(out, 64, LINGER));
  std::thread closed([&] { EXPECT_FALSE(q.take_burst(out, 64, LINGER)); });
  q.close();
  closed.join();
}

TEST(SendQueue, ABurstItsSenderEndedIsTakenWithoutWaitingOutTheLinger) {
  // A linger longer than any wait here: a take that comes within the deadline was not held
  // back by it.
  constexpr std::chrono::microseconds LONG_LINGER = 40s;
  constexpr auto DEADLINE = 20s;
  SendQueue q;
  std::vector<SharedFrame> out;
  const auto take_async = [&](std::chrono::microseconds linger) {
    return std::async(std::launch::async, [&q, &out, linger] { return q.take_burst(out, 64, linger); });
  };

  enum class Taker { Waits, LingersAfterABurst, ComesAfterTheEnd };
  struct Case {
    const char* what;
    Taker taker;
  };
  for (const Case& c : {Case{"woken by the burst's first frame", Taker::Waits},
                        Case{"lingering, back right after a burst", Taker::LingersAfterABurst},
                        Case{"back after the burst was ended", Taker::ComesAfterTheEnd}}) {
    SCOPED_TRACE(c.what);
    out.clear();
    std::future<bool> taken;
    if (c.taker == Taker::Waits) {
      taken = take_async(LONG_LINGER);  // the queue never gave a burst: it waits at once
      wait_for_waiting_taker(q);
    } else if (c.taker == Taker::LingersAfterABurst) {
      taken = take_async(LONG_LINGER);
      wait_for_lingering_taker(q);
    }
    ASSERT_EQ(q.push_waiting(Bytes{1}), PushOutcome::Pushed);
    ASSERT_EQ(q.push_waiting(Bytes{2}), PushOutcome::Pushed);
    q.end_burst();
    if (c.taker == Taker::ComesAfterTheEnd) taken = take_async(LONG_LINGER);
    ASSERT_EQ(taken.wait_for(DEADLINE), std::future_status::ready);
    ASSERT_TRUE(taken.get());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(q.queued_frames(), 0u);
  }

  // The end covers the frames queued when it came: once an ended burst was taken, and after
  // an end with nothing queued, the next burst is lingered for and taken whole, as before.
  SendQueue fresh;
  fresh.end_burst();
  for (SendQueue* queue : {&q, &fresh}) {
    std::vector<SharedFrame> whole;
    queue->end_burst();
    std::thread taker([&] { ASSERT_TRUE(queue->take_burst(whole, 64, 1s)); });
    wait_for_waiting_taker(*queue);
    for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(queue->push_waiting(Bytes{i}), PushOutcome::Pushed);
    taker.join();
    EXPECT_EQ(whole.size(), 3u);
  }

  // A close cuts a linger short too, and ends the take with nothing.
  out.clear();
  std::future<bool> closing = take_async(LONG_LINGER);
  wait_for_lingering_taker(q);  // back right after a burst
  ASSERT_EQ(q.push_waiting(Bytes{9}), PushOutcome::Pushed);
  q.close();
  ASSERT_EQ(closing.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_FALSE(closing.get());
  EXPECT_TRUE(out.empty());
}

TEST(SendQueue, ARelayedFrameIsOneBufferSharedByEveryQueue) {
  // Each queue counts the frame's bytes against its own limits; the bytes themselves are
  // one buffer, freed when the last queue has let it go.
  SendQueue a, b;
  auto frame = std::make_shared<const Bytes>(frame_of(SEND_QUEUE_REFUSE_BYTES - 1));
  const std::weak_ptr<const Bytes> watch = frame;
  ASSERT_EQ(a.push_or_refuse(frame), PushOutcome::Pushed);
  ASSERT_EQ(b.push_or_refuse(frame), PushOutcome::Pushed);
  EXPECT_EQ(b.push_or_refuse(frame), PushOutcome::Refused);  // b would pass 12 MiB
  frame.reset();
  EXPECT_EQ(a.queued_bytes(), SEND_QUEUE_REFUSE_BYTES - 1);
  std::vector<SharedFrame> out;
  ASSERT_TRUE(a.take_waiting(out, 64));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get(), watch.lock().get());  // not a copy
  out.clear();
  EXPECT_FALSE(watch.expired());  // b still holds it
  b.close();
  EXPECT_TRUE(watch.expired());
}

// A frame's tag: which relaying thread pushed it and its place in that thread's order.
Bytes tagged_frame(std::uint8_t relayer, std::uint32_t seq) {
  return Bytes{relayer, static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
               static_cast<std::uint8_t>(seq)};
}

TEST(SendQueue, RelaysContendingWithTheWritersArriveOnceEachInOrderAndEndAtTheClose) {
  // Two relaying threads push tagged frames into the same two queues while each queue's
  // writer takes bursts out of it: every frame comes out of every queue exactly once, each
  // relayer's in the order it pushed them. Then a close while they still push: each
  // relayer's pushes to a queue end with its close (every push after the first Closed is
  // Closed too), and what a writer took is still a gapless start of each relayer's frames.
  constexpr std::uint32_t FRAMES = 20'000;
  constexpr int RELAYERS = 2;
  std::vector<SendQueue> queues(2);
  struct Seen {
    std::vector<std::uint32_t> next = std::vector<std::uint32_t>(RELAYERS, 0);
    bool in_order = true;
  };
  std::vector<Seen> seen(queues.size());
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < queues.size(); ++w)
    writers.emplace_back([&, w] {
      std::vector<SharedFrame> out;
      while (queues[w].take_burst(out, 64, std::chrono::microseconds(50))) {
        for (const SharedFrame& f : out) {
          const std::uint32_t seq = (std::uint32_t{(*f)[1]} << 16) | (std::uint32_t{(*f)[2]} << 8) | (*f)[3];
          std::uint32_t& want = seen[w].next[(*f)[0]];
          if (seq != want) seen[w].in_order = false;
          want = seq + 1;
        }
        out.clear();
      }
    });
  const auto relay = [&](std::uint8_t relayer, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t seq = from; seq < to; ++seq) {
      const SharedFrame frame = std::make_shared<const Bytes>(tagged_frame(relayer, seq));
      for (SendQueue& q : queues) ASSERT_EQ(q.push_or_refuse(frame), PushOutcome::Pushed);
    }
  };
  {
    std::vector<std::thread> relayers;
    for (std::uint8_t r = 0; r < RELAYERS; ++r) relayers.emplace_back(relay, r, 0, FRAMES);
    for (auto& t : relayers) t.join();
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (SendQueue& q : queues)
    while (q.queued_frames() > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "a writer stopped taking";
      std::this_thread::yield();
    }

  // Relaying on with the close coming in the middle.
  // One past the last frame of each relayer each queue took.
  std::vector<std::vector<std::uint32_t>> pushed(queues.size(), std::vector<std::uint32_t>(RELAYERS, FRAMES));
  std::vector<char> ended_cleanly(RELAYERS, 1);  // not vector<bool>: each relayer writes its own
  std::atomic<int> relaying{0};
  std::vector<std::thread> relayers;
  for (std::uint8_t r = 0; r < RELAYERS; ++r)
    relayers.emplace_back([&, r] {
      std::vector<bool> closed(queues.size(), false);
      relaying.fetch_add(1);
      for (std::uint32_t seq = FRAMES; seq < 4 * FRAMES; ++seq) {
        const SharedFrame frame = std::make_shared<const Bytes>(tagged_frame(r, seq));
        for (std::size_t q = 0; q < queues.size(); ++q) {
          const PushOutcome outcome = queues[q].push_or_refuse(frame);
          if (outcome == PushOutcome::Closed) closed[q] = true;
          else if (closed[q] || outcome != PushOutcome::Pushed) ended_cleanly[r] = 0;
          else pushed[q][r] = seq + 1;
        }
      }
    });
  while (relaying.load() < RELAYERS) std::this_thread::yield();
  for (SendQueue& q : queues) q.close();
  for (auto& t : relayers) t.join();
  for (auto& t : writers) t.join();
  for (std::size_t w = 0; w < queues.size(); ++w) {
    EXPECT_TRUE(seen[w].in_order) << "queue " << w;
    for (int r = 0; r < RELAYERS; ++r) {
      EXPECT_GE(seen[w].next[r], FRAMES) << "queue " << w << " lost frames of relayer " << r;
      EXPECT_LE(seen[w].next[r], pushed[w][r]) << "queue " << w << " gave frames never pushed";
    }
  }
  for (int r = 0; r < RELAYERS; ++r) EXPECT_TRUE(ended_cleanly[r]) << "relayer " << r;
}

TEST(WriteAllowance, ThirtySecondsAndOneMorePerWhole16KiB) {
  struct Case {
    std::size_t length;
    long seconds;
  };
  for (Case c : {Case{0, 30}, Case{16'383, 30}, Case{16'384, 31}, Case{1'000'000, 91}, Case{4'000'013, 274}})
    EXPECT_EQ(write_allowance(c.length).count(), c.seconds) << c.length;
}

}  // namespace
}  // namespace qmar

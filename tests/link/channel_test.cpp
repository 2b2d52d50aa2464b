/*
 * Tests the channel's worker, request posting, progress, observer and farewell against an
 * in-memory line whose timeouts return at once. The fixture opens the channel on end 0 of a
 * MemoryLine; tests swap the ConnectAttempt and JobPass hooks before Start, so the worker
 * connects, keeps searching, or finishes or holds a job as the test needs. Gate and Entered are
 * one-shot promises: one holds the worker inside a pass, the other tells the test that a pass or
 * connection has happened. Bytes the channel wrote are read back with TakeWritten(0), usually
 * after discarding earlier traffic, so that only the farewell remains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/command_set.h"
#include "link/frame_layer.h"
#include "link/link_channel.h"
#include "link/memory_port.h"

namespace zazedura {
namespace {

using Bytes = std::vector<uint8_t>;

// Connects on the first attempt; SetUp installs it so a started worker goes straight to connected.
void ConnectAtOnce(CVRKchan& ch) {
  ch.SetConnected(1);
}
// Does nothing: as ConnectAttempt the worker keeps searching, and as JobPass the job stays busy
// pass after pass.
void StaySearching(CVRKchan&) {}

// Opens and closes a gate once; the worker blocks on it inside a job pass.
class Gate {
 public:
  // A promise can be set only once, so a second Open would throw std::future_error.
  void Open() { opened_.set_value(); }
  void Wait() { opened_future_.wait(); }

 private:
  std::promise<void> opened_;
  // Initialised from opened_, which must stay declared above it; being shared, the future can be
  // waited on from several threads.
  std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// Signals the first time a job pass runs.
class Entered {
 public:
  void Signal() {
    // exchange lets only the first Signal set the promise; later passes call it again without a
    // second set_value, which would throw.
    if (!done_.exchange(true)) promise_.set_value();
  }
  void Wait() { future_.wait(); }

 private:
  std::atomic<bool> done_{false};
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    line = MemoryLine::Create();
    // Reads on the memory line return at once, so retries and farewells don't wait out real
    // timeouts.
    line->SetInstantTimeouts(true);
    chan = std::make_unique<CVRKchan>();
    chan->Opener = line->Opener(0);
    chan->ConnectAttempt = ConnectAtOnce;
    ASSERT_EQ(chan->Open("mem", 57600), 0);
  }

  // Starts the worker and waits until its connection attempt has connected.
  void StartConnected() {
    auto connected = std::make_shared<Entered>();
    // Replaces SetUp's hook so the test knows when the worker has connected; the shared_ptr keeps
    // the Entered alive inside the lambda after this function returns.
    chan->ConnectAttempt = [connected](CVRKchan& ch) {
      ch.SetConnected(1);
      connected->Signal();
    };
    ASSERT_EQ(chan->Start(), 0);
    connected->Wait();
  }

  // A job engine that finishes every job at once with the given result.
  void FinishJobsWith(int result, int value = 0) {
    // JobValue and Result are stored before FinishJob, so a request waiting on the job sees both
    // when it returns.
    chan->JobPass = [result, value](CVRKchan& ch) {
      ch.JobValue.store(value);
      ch.Result.store(result);
      ch.FinishJob();
    };
  }

  std::shared_ptr<MemoryLine> line;
  std::unique_ptr<CVRKchan> chan;
};

TEST_F(Channel, StartNeedsAPortAndOnlyOneWorker) {
  CVRKchan bare;
  // 1 because this channel never opened a port; below, 2 refuses a second worker.
  EXPECT_EQ(bare.Start(), 1);
  EXPECT_EQ(chan->Start(), 0);
  EXPECT_EQ(chan->Start(), 2);
  EXPECT_EQ(chan->Stop(), 0);
  EXPECT_EQ(chan->Stop(), 0);  // nothing left to stop
}

TEST_F(Channel, RequestsWithoutWorkerAreRefused) {
  uint8_t value = 0;
  int result = 0;
  EXPECT_EQ(chan->RequestReadHead(), kNoWorker);
  EXPECT_EQ(chan->RequestReadByte(0x20, value), kNoWorker);
  ASSERT_EQ(chan->Start(), 0);
  // Once the worker has stopped, requests are refused again and post nothing, so JobCode stays
  // JOB_NONE.
  ASSERT_EQ(chan->Stop(), 0);
  EXPECT_EQ(chan->RequestUpload("a.hex"), kNoWorker);
  EXPECT_EQ(chan->RequestTest(1, result), kNoWorker);
  EXPECT_EQ(chan->JobCode.load(), JOB_NONE);
}

TEST_F(Channel, SecondRequestWhileBusyChangesNothing) {
  chan->ConnectAttempt = StaySearching;  // the job stays posted
  ASSERT_EQ(chan->Start(), 0);
  ASSERT_EQ(chan->RequestEepromRead(0x100, 64, "ee.bin"), kPosted);
  // Refused requests leave every field of the posted job as it was, including the version text the
  // upload carried.
  EXPECT_EQ(chan->RequestUpload("other.hex", "B"), kRefusedBusy);
  EXPECT_EQ(chan->RequestReadHead(), kRefusedBusy);
  EXPECT_EQ(chan->JobCode.load(), JOB_EERD);
  EXPECT_EQ(chan->JobFileName, "ee.bin");
  EXPECT_EQ(chan->BlockAddress.load(), 0x100);
  EXPECT_EQ(chan->BlockLength.load(), 64);
  EXPECT_FALSE(chan->VersionText.has_value());
}

TEST_F(Channel, WaitingRequestWhileSearchingReturnsAtOnceAndRunsLater) {
  std::atomic<int> connect{0};
  chan->ConnectAttempt = [&](CVRKchan& ch) {
    if (connect.load()) ch.SetConnected(1);
  };
  Entered ran;
  chan->JobPass = [&](CVRKchan& ch) {
    ch.JobValue.store(0x42);
    ch.Result.store(0);
    ch.FinishJob();
    ran.Signal();
  };
  ASSERT_EQ(chan->Start(), 0);
  uint8_t value = 0;
  // A waiting request returns kLinkDropped at once while unconnected, yet its job stays posted
  // (Busy 1) and runs after the link comes up.
  EXPECT_EQ(chan->RequestReadByte(0x35, value), kLinkDropped);
  EXPECT_EQ(chan->Busy.load(), 1);
  EXPECT_EQ(chan->JobAddress.load(), 0x35);
  connect = 1;
  ran.Wait();
  EXPECT_EQ(chan->JobCode.load(), JOB_LD);
}

struct WaitCase {
  const char* name;
  int jobResult;
  int requestResult;
};

TEST_F(Channel, WaitingRequestsReportTheJobResult) {
  // Failure is any nonzero job result; the waiting request then reports kJobFailed instead of
  // kPosted.
  const WaitCase cases[] = {{"success", 0, kPosted}, {"failure", 4, kJobFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Value 0x1A5 reaches the uint8_t output as 0xA5, its low byte. Hooks are set before
    // StartConnected because the worker reads them once started.
    FinishJobsWith(c.jobResult, 0x1A5);
    StartConnected();
    uint8_t value = 0;
    EXPECT_EQ(chan->RequestReadByte(0x20, value), c.requestResult);
    if (c.jobResult == 0) {
      EXPECT_EQ(value, 0xA5);
    }
    EXPECT_EQ(chan->RequestWriteByte(0x20, 7), c.requestResult);
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(chan->RequestDirectWrite(0x1F00, data, 2), c.requestResult);
    int testResult = 99;
    // RequestTest always returns kPosted; the job's result comes back through testResult, 4 in the
    // failure case.
    EXPECT_EQ(chan->RequestTest(3, testResult), kPosted);  // the test's own code is its output
    EXPECT_EQ(testResult, c.jobResult);
    ASSERT_EQ(chan->Stop(), 0);
  }
}

TEST_F(Channel, ProgressFollowsWeightedPhases) {
  chan->ConnectAttempt = StaySearching;
  chan->JobPass = StaySearching;  // the job stays at whatever progress the test sets
  int total = -1, phase = -1;
  // Return codes: 1 not busy, 2 busy but unconnected, 0 when progress is computed.
  EXPECT_EQ(chan->GetProgress(total, phase), 1);  // not busy
  EXPECT_EQ(total, 0);
  ASSERT_EQ(chan->Start(), 0);
  ASSERT_EQ(chan->RequestUpload("fw.hex"), kPosted);
  EXPECT_EQ(chan->GetProgress(total, phase), 2);  // not connected yet
  chan->Connected.store(1);
  EXPECT_EQ(chan->GetProgress(total, phase), 0);  // weights not yet set
  EXPECT_EQ(total, 0);
  EXPECT_EQ(phase, 0);

  // PhaseBase[0] stays 0, so bases are 0, 10, 30 and the total weight is 100.
  const int weights[] = {10, 20, 70};
  int base = 0;
  for (int p = 0; p < 3; ++p) {
    chan->PhaseWeight[p].store(weights[p]);
    if (p > 0) chan->PhaseBase[p].store(base);
    base += weights[p];
  }
  chan->PhaseCount.store(3);
  chan->TotalWeight.store(base);
  // PhaseProgress counts in weight units: 35 of phase 2's weight 70 gives phase 500 per mille, and
  // (30 + 35) of 100 gives total 650.
  chan->Step.store(5);  // phase 2
  chan->PhaseProgress.store(35);
  EXPECT_EQ(chan->GetProgress(total, phase), 0);
  EXPECT_EQ(total, (30 + 35) * 1000 / 100);
  EXPECT_EQ(phase, 500);

  // A zero weight yields phase 0 rather than a division by zero.
  chan->PhaseWeight[2].store(0);  // a table still being filled
  EXPECT_EQ(chan->GetProgress(total, phase), 0);
  EXPECT_EQ(phase, 0);
  chan->Step.store(40);  // beyond the tables: no out-of-range read
  EXPECT_EQ(chan->GetProgress(total, phase), 0);
  chan->Connected.store(0);
}

// Counts what the observer hears and on which thread.
class ThreadNoting : public LinkObserver {
 public:
  // Only command frames are recorded, but every frame and status notes its thread.
  void OnFrame(const LinkFrame& f) override {
    if (f.Type == LinkFrame::kCommand) commands.push_back(f.Command);
    threads.push_back(std::this_thread::get_id());
  }
  void OnRawByte(bool, uint8_t) override {}
  void OnRetry(const LinkRetry&) override {}
  void OnSpeed(uint32_t) override {}
  void OnStatus(const char* text) override {
    statuses.push_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<int> commands;
  std::vector<std::string> statuses;
  std::vector<std::thread::id> threads;
};

// The observer is fixed while a worker runs, hears the worker's status and traffic on
// the worker's thread, and the farewell after it.
TEST_F(Channel, ObserverIsSetBetweenWorkersAndHearsTheFarewell) {
  ThreadNoting heard;
  // Accepted only while no worker runs; the attempt below, during the run, is refused.
  ASSERT_TRUE(chan->SetObserver(&heard));
  std::thread::id worker;
  chan->JobPass = [&](CVRKchan& ch) {
    worker = std::this_thread::get_id();
    ch.StatusText.Set("Read Head");
    ch.SendCmd(GET_HW_T);
    ch.Result.store(0);
    ch.FinishJob();
  };
  StartConnected();
  ThreadNoting other;
  EXPECT_FALSE(chan->SetObserver(&other));
  ASSERT_EQ(chan->RequestReadHead(), kPosted);
  ASSERT_TRUE(chan->WaitUntilIdle(std::chrono::seconds(10)));
  // Entries after this count come from the farewell during Stop and are not checked against the
  // worker's thread.
  const std::size_t onWorker = heard.threads.size();
  ASSERT_EQ(chan->Stop(), 0);
  EXPECT_TRUE(chan->SetObserver(&other));
  // "Connecting VRK" is the worker's own status before any job; RESET below is the farewell frame
  // sent by Stop.
  EXPECT_EQ(heard.statuses, (std::vector<std::string>{"Connecting VRK", "Read Head"}));
  EXPECT_EQ(heard.commands, (std::vector<int>{GET_HW_T, RESET}));
  for (std::size_t i = 0; i < onWorker; ++i) EXPECT_EQ(heard.threads[i], worker);
  EXPECT_TRUE(other.threads.empty());
}

TEST_F(Channel, StopDuringAJobBreaksItAndRestoresThePort) {
  const PortTimeouts before{5, 6, 7, 8, 9};
  // Stop must put these timeouts back after the job changed the port.
  chan->PortHandle->SetTimeouts(before);
  const uint32_t baudBefore = line->Baud(0);
  Entered entered;
  chan->JobPass = [&](CVRKchan& ch) {
    // Changes the line's baud; Stop must restore baudBefore.
    ch.SetSpeed(129);  // the job raised the PC side's speed
    entered.Signal();  // and stays busy, continued pass after pass
  };
  ASSERT_EQ(chan->Start(), 0);
  ASSERT_EQ(chan->RequestReadHead(), kPosted);
  entered.Wait();
  // Discards earlier traffic so that only the farewell is compared below.
  line->TakeWritten(0);

  EXPECT_EQ(chan->Stop(), 0);
  EXPECT_FALSE(chan->WorkerRunning());
  EXPECT_EQ(chan->Result.load(), -1);
  EXPECT_EQ(chan->DetailText.Get(), "Running process broken");
  EXPECT_EQ(chan->SummaryText.Get(), "");
  EXPECT_EQ(chan->Busy.load(), 0);
  EXPECT_EQ(chan->JobCode.load(), JOB_NONE);
  EXPECT_EQ(chan->Connected.load(), 0);
  EXPECT_EQ(chan->LastIndex, 0);
  // Breaking a job sends the single 5-byte RESET frame.
  EXPECT_EQ(line->TakeWritten(0), (Bytes{RESET, 0x01, 0x00, 0x32, 0x95}));
  EXPECT_EQ(line->Timeouts(0), before);
  EXPECT_EQ(line->Baud(0), baudBefore);
  EXPECT_EQ(chan->TimeoutMode, -1);
}

TEST_F(Channel, FarewellThroughATunnelLeavesItFirst) {
  ASSERT_EQ(chan->Start(), 0);
  chan->Head.ViaTunnel = 1;  // as the head read of a tunnelled unit would leave it
  line->TakeWritten(0);
  ASSERT_EQ(chan->Stop(), 0);
  const Bytes wire = line->TakeWritten(0);
  // Four 5-byte frames at offsets 0, 5, 10 and 15: RESET, tunnel close, leave tunnel, RESET.
  ASSERT_EQ(wire.size(), 20u);
  EXPECT_EQ(wire[0], RESET);
  EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 8), (Bytes{SND_SPEC, 0x01, kSpecTunnelClose}));
  EXPECT_EQ(Bytes(wire.begin() + 10, wire.begin() + 13), (Bytes{SND_SPEC, 0x01, kSpecLeaveTunnel}));
  EXPECT_EQ(wire[15], RESET);
}

// A restarting unit never acknowledges the farewell: no frame of it may wait out the
// 800 ms of normal operation for an answer.
TEST_F(Channel, FarewellWaitsOnlyForItsOwnExchanges) {
  StartConnected();
  chan->SetTimeoutMode(800);  // as a job leaves it
  chan->Head.ViaTunnel = 1;
  line->TakeWritten(0);
  std::vector<uint32_t> waits;
  // Each write records the read timeout in force, i.e. how long that frame may wait for its
  // answer.
  line->SetWriteHook(
      0, [&](const uint8_t*, std::size_t) { waits.push_back(line->Timeouts(0).ReadConstant); });
  ASSERT_EQ(chan->Stop(), 0);
  EXPECT_EQ(line->TakeWritten(0).size(), 20u);  // the same four frames
  ASSERT_EQ(waits.size(), 4u);
  for (const uint32_t wait : waits) {
    // Each wait covers at least the wire time of 6 bytes at 57600 baud and at most one exchange
    // wait, well below the 800 ms set above.
    EXPECT_GE(wait, static_cast<uint32_t>(WireMs(6, 57600)));
    EXPECT_LE(wait, static_cast<uint32_t>(ExchangeWaitMs(6, 57600)));
  }
}

TEST_F(Channel, StuckWorkerIsReportedAndStoppedLater) {
  Gate gate;
  Entered entered;
  chan->JobPass = [&](CVRKchan& ch) {
    entered.Signal();
    gate.Wait();
    ch.FinishJob();
  };
  ASSERT_EQ(chan->Start(), 0);
  ASSERT_EQ(chan->RequestReadHead(), kPosted);
  entered.Wait();
  // 1 when the worker doesn't end in time; the worker keeps running and the summary names the
  // failure.
  EXPECT_EQ(chan->Stop(), 1);
  EXPECT_EQ(chan->SummaryText.Get(), "Deathlock - com thread closing failed");
  EXPECT_TRUE(chan->WorkerRunning());
  // Close is refused and the port stays open while the worker still runs.
  EXPECT_EQ(chan->Close(), 1);  // the port stays open while the worker lives
  EXPECT_TRUE(line->IsOpen(0));
  gate.Open();
  EXPECT_EQ(chan->Stop(), 0);
  EXPECT_FALSE(chan->WorkerRunning());
  EXPECT_EQ(chan->Close(), 0);
  EXPECT_FALSE(line->IsOpen(0));
}

TEST_F(Channel, DestroyingAfterAFailedStopWaitsForTheWorker) {
  // Shared so the job lambda and the opener thread both keep the gate alive after the channel is
  // reset.
  auto gate = std::make_shared<Gate>();
  Entered entered;
  chan->JobPass = [&entered, gate](CVRKchan& ch) {
    entered.Signal();
    gate->Wait();
    ch.Result.store(0);  // touches the channel after the failed Stop
    ch.FinishJob();
  };
  ASSERT_EQ(chan->Start(), 0);
  ASSERT_EQ(chan->RequestReadHead(), kPosted);
  entered.Wait();
  ASSERT_EQ(chan->Stop(), 1);
  std::thread opener([gate] {
    // Lets the destructor start first; the test relies on destruction waiting for the pass that
    // still writes to the channel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the destructor begin
    gate->Open();
  });
  chan.reset();
  opener.join();
}

TEST_F(Channel, CloseStopsTheWorkerEvenWhenTheReopenFailed) {
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto realOpener = line->Opener(0);
  // Only the first open reaches the line; any reopen, such as the one SetSpeed makes, gets no
  // port.
  chan->Opener = [opens, realOpener](const std::string& name) -> SerialPortPtr {
    return opens->fetch_add(1) == 0 ? realOpener(name) : nullptr;
  };
  // Closing and reopening makes the counting opener supply the port.
  ASSERT_EQ(chan->Close(), 0);
  ASSERT_EQ(chan->Open("mem", 57600), 0);
  Entered entered;
  chan->ConnectAttempt = [&](CVRKchan& ch) {
    ch.SetSpeed(129);  // reopen fails: no port left
    entered.Signal();
  };
  ASSERT_EQ(chan->Start(), 0);
  entered.Wait();
  EXPECT_EQ(chan->Close(), 0);
  EXPECT_FALSE(chan->WorkerRunning());
}

TEST_F(Channel, IdleWorkerPicksUpEveryJob) {
  std::atomic<int> passes{0};
  chan->JobPass = [&](CVRKchan& ch) {
    ++passes;
    ch.Result.store(0);
    ch.FinishJob();
  };
  StartConnected();
  // Each request waits for its job, so all 200 passes are counted when the loop ends, without
  // further waiting.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(chan->RequestWriteByte(i, static_cast<uint8_t>(i)), kPosted);
  }
  EXPECT_EQ(passes.load(), 200);
}

TEST(Channels, SeveralRunSideBySide) {
  constexpr int kChannels = 3;
  std::shared_ptr<MemoryLine> lines[kChannels];
  CVRKchan chans[kChannels];
  Entered connected[kChannels];
  for (int i = 0; i < kChannels; ++i) {
    lines[i] = MemoryLine::Create();
    lines[i]->SetInstantTimeouts(true);
    chans[i].Opener = lines[i]->Opener(0);
    // Adding i to the address makes each answer show which channel's worker served it.
    chans[i].JobPass = [i](CVRKchan& ch) {
      ch.JobValue.store(ch.JobAddress.load() + i);
      ch.Result.store(0);
      ch.FinishJob();
    };
    ASSERT_EQ(chans[i].Open("mem", 57600), 0);
    chans[i].ConnectAttempt = [&connected, i](CVRKchan& ch) {
      ch.SetConnected(1);
      connected[i].Signal();
    };
    ASSERT_EQ(chans[i].Start(), 0);
  }
  for (auto& c : connected) c.Wait();
  std::vector<std::thread> users;
  for (int i = 0; i < kChannels; ++i) {
    users.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        uint8_t v = 0;
        ASSERT_EQ(chans[i].RequestReadByte(k, v), kPosted);
        // k + i proves that no channel's worker answered another channel's request.
        ASSERT_EQ(v, k + i);
      }
    });
  }
  for (auto& t : users) t.join();
  for (auto& c : chans) EXPECT_EQ(c.Stop(), 0);
}

}  // namespace
}  // namespace zazedura

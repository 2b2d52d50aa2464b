// Records seeds for the head-read and job-engine fuzzers: a virtual unit answers, and
// every answer to one write of the channel becomes one chunk of the script.
//   record_fuzz_seeds OUTPUT_FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "device/head_reader.h"
#include "job_request.h"
#include "jobs/job_engine.h"
#include "link/link_channel.h"
#include "link/memory_port.h"
#include "scripted_replies.h"
#include "tools/virtual_unit/virtual_unit.h"

using namespace zazedura;
using Bytes = std::vector<uint8_t>;

namespace {

// Connect calls TryConnect at most this many times; a profile that never connects gets no seeds at
// all.
constexpr int kConnectAttempts = 50;

// Wires a virtual unit to side 0 of a memory line: each channel write goes to the unit through the
// write hook, and the unit's answer is fed back to the line and also gathered in reply_. After
// Start, each write adds one chunk to script_ in the form ScriptedUnit reads: a 2-byte big-endian
// length, then the answer bytes.
class Recording {
 public:
  explicit Recording(const unit::UnitProfile& profile)
      : line_(MemoryLine::Create()), unit_(profile) {
    line_->SetInstantTimeouts(true);
    // Feeding the line lets the channel read the answer; the copy in reply_ is what gets recorded.
    unit_.SetOutput([this](const uint8_t* bytes, std::size_t count, uint32_t) {
      line_->Feed(0, bytes, count);
      reply_.insert(reply_.end(), bytes, bytes + count);
    });
    line_->SetWriteHook(0, [this](const uint8_t* bytes, std::size_t count) {
      // Cleared before the unit receives, so reply_ holds only what the unit sent during this
      // Receive and LineIdle.
      reply_.clear();
      unit_.Receive(bytes, count, line_->Baud(0));
      unit_.LineIdle();
      // Writes made while connecting are answered but not recorded, because the fuzzers start with
      // the channel already connected.
      if (!recording_) return;
      // For example, a 300-byte answer is written as 0x01, 0x2C, then its 300 bytes.
      script_.push_back(static_cast<uint8_t>(reply_.size() >> 8));
      script_.push_back(static_cast<uint8_t>(reply_.size()));
      script_.insert(script_.end(), reply_.begin(), reply_.end());
    });
    chan.Opener = line_->Opener(0);
    chan.Open("recorded", 57600);
    unit_.PowerOn();
  }
  // The hook captures this, so it is removed before the members it uses are destroyed.
  ~Recording() { line_->SetWriteHook(0, nullptr); }

  bool Connect() {
    for (int i = 0; i < kConnectAttempts && chan.Connected == 0; ++i) chan.TryConnect();
    return chan.Connected != 0;
  }
  // Only the writes that come after this call end up in the script.
  void Start() {
    script_.clear();
    recording_ = true;
  }
  const Bytes& Script() const { return script_; }

  CVRKchan chan;

 private:
  std::shared_ptr<MemoryLine> line_;
  unit::VirtualUnit unit_;
  Bytes reply_, script_;
  bool recording_ = false;
};

void Write(const std::filesystem::path& file, const Bytes& head, const Bytes& script) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(script.data()),
            static_cast<std::streamsize>(script.size()));
  std::printf("%s: %zu bytes\n", file.c_str(), head.size() + script.size());
}

void RecordHeadRead(const unit::UnitProfile& profile, const std::filesystem::path& folder) {
  Recording r(profile);
  if (!r.Connect()) return;
  // The head-read fuzzer takes its first byte's low four bits as LastIndex, so the recorded
  // channel's index goes there.
  const Bytes head{static_cast<uint8_t>(r.chan.LastIndex)};
  r.Start();
  ReadHead(r.chan);
  Write(folder / "fuzz_head_read" / (profile.Name + ".bin"), head, r.Script());
}

struct JobSeed {
  const char* Name;
  Bytes Head;  // as the job-engine fuzzer reads it, index filled in
};

void RecordJob(const unit::UnitProfile& profile, const JobSeed& seed,
               const std::filesystem::path& folder) {
  Recording r(profile);
  if (!r.Connect()) return;
  Bytes head = seed.Head;
  // Keeps the seed's flag bits 4-7 and puts the connected channel's index in bits 0-3, where the
  // job-engine fuzzer reads it.
  head[1] = static_cast<uint8_t>((head[1] & 0xF0) | (r.chan.LastIndex & 0x0F));
  r.Start();
  fuzz::PostScriptedJob(r.chan, head.data());
  // 200 passes stays well below the job-engine fuzzer's limit of 2000.
  for (int pass = 0; pass < 200 && r.chan.Busy != 0 && r.chan.Connected != 0; ++pass) {
    RunJobPass(r.chan);
  }
  std::printf("%s %s: result %d\n", profile.Name.c_str(), seed.Name, r.chan.Result.load());
  Write(folder / "fuzz_job_engine" / (profile.Name + "-" + seed.Name + ".bin"), head, r.Script());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_fuzz_seeds OUTPUT_FOLDER\n");
    return 1;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder / "fuzz_head_read");
  std::filesystem::create_directories(folder / "fuzz_job_engine");
  ::setenv("ZAZEDURA_TESTBL", (fuzz::TheJobFiles().Folder / "no-references").c_str(), 1);
  // Job selectors index kJobs: 0 head, 1 upload, 2 download, 3 peek, 4 poke, 5 EEPROM
  // read, 6 EEPROM write, 7 test, 8 direct write.
  const JobSeed seeds[] = {
      {"head", {0, 0, 0, 0, 0, 0}},
      {"upload", {1, 0, 0, 0, 0, 0}},
      {"upload-noverify", {1, 0x10, 0, 0, 0, 0}},
      {"peek", {3, 0, 0x01, 0x00, 0, 0}},
      {"poke", {4, 0, 0x01, 0x00, 0, 0x42}},
      {"eeprom-read", {5, 0, 0, 0x10, 0, 0x20}},
      {"eeprom-write", {6, 0, 0, 0x10, 0, 0x20}},
      {"test", {7, 0, 0, 0, 0, 1}},
      {"direct-write", {8, 0, 0x01, 0x00, 0, 0x08}},
  };
  // Each profile gets its own head-read seed and one seed per job, each recorded on a fresh
  // connection.
  for (const auto& profile : unit::Profiles()) {
    RecordHeadRead(profile, folder);
    for (const JobSeed& seed : seeds) RecordJob(profile, seed, folder);
  }
  std::error_code ignored;
  // Removes the job files that TheJobFiles made for the recorded uploads and EEPROM writes.
  std::filesystem::remove_all(fuzz::TheJobFiles().Folder, ignored);
  return 0;
}

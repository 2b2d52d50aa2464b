// Waiting on a channel as a front end does: for the search to connect, for a job to end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "link/link_channel.h"
#include "tools/virtual_unit/virtual_unit.h"

namespace zazedura {

inline unit::UnitProfile ProfileNamed(const std::string& name) {
  auto p = unit::FindProfile(name);
  EXPECT_TRUE(p.has_value()) << name;
  return p.value_or(unit::UnitProfile{});
}

// Starts the worker with the real connection search and waits until it has connected.
inline void StartAndConnect(CVRKchan& chan) {
  auto connected = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<bool>(false);
  chan.ConnectAttempt = [connected, told](CVRKchan& ch) {
    ch.TryConnect();
    if (ch.Connected.load() != 0 && !*told) {
      *told = true;
      connected->set_value();
    }
  };
  ASSERT_EQ(chan.Start(), 0);
  ASSERT_EQ(connected->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Posts with `post`, waits for the job's end and returns its Result.
template <class Post>
int RunJob(CVRKchan& chan, Post post) {
  EXPECT_EQ(post(), kPosted);
  EXPECT_TRUE(chan.WaitWhileBusy(std::chrono::seconds(60)));
  return chan.Result.load();
}

}  // namespace zazedura

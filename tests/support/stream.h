// A stream of groups that carries its own proof: each group holds the client,
// a sequence number and a checksum, so a host can tell a torn, lost, repeated
// or spurious group from a good one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "quillarn.h"
#include "protocol/slot.h"
#include "protocol/host_arrays.h"

namespace quillarn::test {

namespace pr = quillarn::protocol;

inline std::int32_t stream_checksum(std::int32_t client, std::uint32_t seq) {
  std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(client);
  h = (h ^ seq) * 16777619u;
  return static_cast<std::int32_t>(h ^ (h >> 13));
}
inline std::uint32_t stream_group_of(std::uint32_t seq) { return 1 + (seq - 1) % 3; }

// Sequence numbers start at 1.
inline bool publish_stream(pr::Word* slot, std::int32_t client, std::uint32_t seq) {
  pr::Group g{};
  const std::int32_t sum = stream_checksum(client, seq);
  g.integers[0] = static_cast<std::int32_t>(seq);
  g.integers[1] = client;
  g.integers[2] = ~static_cast<std::int32_t>(seq);
  g.integers[3] = sum;
  g.hundredths[0] = static_cast<std::int32_t>(seq % 100000);
  g.hundredths[1] = -client;
  return pr::publish_group(slot, stream_group_of(seq), g, static_cast<std::int32_t>(seq), sum, seq % 8);
}

// The host's side: feed it the arrays after every poll (markers reset before).
struct StreamCheck {
  std::int32_t client;
  std::uint32_t last = 0;
  long received = 0, torn = 0, lost = 0, repeated = 0, spurious = 0;

  void after_poll(std::int32_t* ql, const double* ql2) {
    int markers = 0;
    for (std::uint32_t g = 1; g <= 3; ++g) {
      if (ql[pr::tql_marker_index(g)] != QUILLARN_GROUP_RECEIVED) continue;
      ++markers;
      ql[pr::tql_marker_index(g)] = 0;
      const std::int32_t* n = &ql[pr::tql_integer_index(g, 0)];
      const double* d = &ql2[pr::tql2_decimal_index(g, 0)];
      const auto seq = static_cast<std::uint32_t>(n[0]);
      const std::int32_t sum = stream_checksum(client, seq);
      if (g != stream_group_of(seq) || n[1] != client || n[2] != ~n[0] || n[3] != sum || ql[pr::kTqlInfo1] != n[0] ||
          ql[pr::kTqlInfo2] != sum || d[0] != static_cast<double>(seq % 100000) / 100.0 || d[1] != -client / 100.0) {
        ++torn;
        continue;
      }
      ++received;
      if (seq <= last) ++repeated;
      else if (seq != last + 1) lost += seq - last - 1;
      last = seq;
    }
    if (markers > 1) spurious += markers - 1;
  }
  // Polls the slot until `groups` groups came (good or torn) or two minutes
  // passed. While nothing arrives it yields now and then, so a companion that
  // shares the core gets to run.
  void receive(QuillarnProcessing processing, std::int32_t* fs, std::int32_t* slot, long groups) {
    Tql ql{};
    Tql2 ql2{};
    std::int32_t tsig = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (long polls = 0; received + torn < groups; ++polls) {
      const long before = received;
      processing(fs, slot, ql, ql2, &tsig);
      after_poll(ql, ql2);
      if (received == before && polls % 64 == 63) std::this_thread::yield();
      if ((polls & 0xFFFF) == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
  }

  std::string summary() const {
    return "received=" + std::to_string(received) + " torn=" + std::to_string(torn) + " lost=" + std::to_string(lost) +
           " repeated=" + std::to_string(repeated) + " spurious=" + std::to_string(spurious);
  }
};

} // namespace quillarn::test

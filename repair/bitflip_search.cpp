#include "repair/bitflip_search.h"

#include "repair/content_tests.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace tess::repair {
namespace {

// `reduced`: 1/8 scale, stopping at the first sign of lost data; otherwise
// the whole picture at full size, judged at the end, and it must show real
// content: a flip that makes a damaged stream decode "cleanly" into noise or
// a flat fill is no fix.
bool decodes(ByteView data, DecodeMode mode, bool reduced) {
  DecodeOptions opt;
  if (reduced) {
    opt.scale_denom = 8;
    opt.fast = true;
  } else {
    opt.full_pass = true;
  }
  const DecodeResult r = decode_jpeg(data, mode, opt);
  if (!r.image || r.image->width <= 0 || r.image->height <= 0) return false;
  return reduced || _image_has_structure(*r.image);
}

// Marks the bytes below `limit` whose value cannot change whether the file
// decodes: APPn payloads that the decoder skips unread (all but APP0 and
// APP14, which it interprets), COM payloads and the entries of well-formed
// DQT segments. Walks the header the way the decoder does and gives up (marks
// no more) at anything unusual.
std::vector<bool> verdict_neutral_bytes(ByteView raw, std::size_t limit) {
  std::vector<bool> neutral(limit, false);
  const std::size_t n = raw.size();
  if (n < 4 || raw[0] != 0xFF || raw[1] != 0xD8) return neutral;
  auto mark = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, limit); ++i) neutral[i] = true;
  };
  std::size_t pos = 2;
  while (pos < limit && pos + 4 <= n) {
    if (raw[pos] != 0xFF) break;
    const std::uint8_t m = raw[pos + 1];
    if (m == 0xDA || m == 0xD9 || m == 0xD8 || m == 0xFF || m == 0x00 || (m >= 0xD0 && m <= 0xD7) ||
        m == 0x01)
      break;
    const std::size_t len = (static_cast<std::size_t>(raw[pos + 2]) << 8) | raw[pos + 3];
    if (len < 2 || pos + 2 + len > n) break;
    const std::size_t body = pos + 4;
    const std::size_t end = pos + 2 + len;
    if ((m >= 0xE1 && m <= 0xED) || m == 0xEF || m == 0xFE) {
      mark(body, end);
    } else if (m == 0xDB) {
      std::size_t q = body;
      bool clean = true;
      while (q < end) {
        const int precision = raw[q] >> 4;
        const int id = raw[q] & 0x0F;
        const std::size_t count = precision ? 128 : 64;
        if (precision > 1 || id > 3 || q + 1 + count > end) {
          clean = false;
          break;
        }
        q += 1 + count;
      }
      if (clean) {
        for (q = body; q < end; q += 1 + ((raw[q] >> 4) ? 128 : 64))
          mark(q + 1, q + 1 + ((raw[q] >> 4) ? 128 : 64));
      }
    }
    pos = end;
  }
  return neutral;
}

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
// Remaining work (at the solo pace) above which threads are started.
constexpr std::chrono::milliseconds WORTH_THREADS{200};

BitFlipFix make_fix(ByteView raw, std::size_t trial) {
  BitFlipFix fix;
  fix.offset = trial / 8;
  fix.bit = static_cast<int>(trial % 8);
  fix.data.assign(raw.begin(), raw.end());
  fix.data[fix.offset] ^= static_cast<std::uint8_t>(1u << fix.bit);
  return fix;
}

std::optional<BitFlipFix> plain_search(ByteView raw, DecodeMode mode) {
  const std::size_t header_size = std::min(BIT_FLIP_WINDOW, raw.size());
  Bytes copy(raw.begin(), raw.end());
  for (std::size_t pos = 0; pos < header_size; ++pos) {
    const std::uint8_t original = copy[pos];
    for (int bit = 0; bit < 8; ++bit) {
      copy[pos] = static_cast<std::uint8_t>(original ^ (1u << bit));
      if (decodes(copy, mode, false)) return make_fix(raw, pos * 8 + bit);
    }
    copy[pos] = original;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BitFlipFix> _try_bit_flips_header(ByteView raw, const BitFlipOptions& options) {
  if (!options.fast) return plain_search(raw, options.mode);
  const std::size_t header_size = std::min(BIT_FLIP_WINDOW, raw.size());
  const std::size_t trials = header_size * 8;
  if (trials == 0) return std::nullopt;

  // Shared verdicts are only exact when the verdict is the decoder's own
  // judgement of the data; the tolerant mode's retries look at raw bytes.
  std::vector<bool> neutral(header_size, false);
  bool base_passes = false;
  if (options.mode == DecodeMode::Strict) {
    neutral = verdict_neutral_bytes(raw, header_size);
    if (std::find(neutral.begin(), neutral.end(), true) != neutral.end())
      base_passes = decodes(raw, options.mode, true);
  }

  unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
  threads = std::max(1u, std::min(threads, 64u));

  std::size_t start = 0;
  while (start < trials) {
    // The first trial at or after `start` that shares a passing verdict.
    std::size_t shared_win = NONE;
    std::vector<std::size_t> to_decode;
    for (std::size_t t = start; t < trials; ++t) {
      if (neutral[t / 8]) {
        if (base_passes) {
          shared_win = t;
          break;
        }
        continue;
      }
      to_decode.push_back(t);
    }

    std::atomic<std::size_t> best{shared_win};
    std::atomic<std::size_t> next{0};
    // Takes variants in order until none is left or none can win any more;
    // with a deadline, also stops once it has passed.
    auto work = [&](Bytes& copy, std::optional<std::chrono::steady_clock::time_point> until) {
      for (;;) {
        if (until && std::chrono::steady_clock::now() >= *until) return;
        const std::size_t i = next.fetch_add(1);
        if (i >= to_decode.size()) return;
        const std::size_t t = to_decode[i];
        if (t >= best.load()) return;
        const std::size_t pos = t / 8;
        const std::uint8_t original = copy[pos];
        copy[pos] = static_cast<std::uint8_t>(original ^ (1u << (t % 8)));
        const bool ok = decodes(copy, options.mode, true);
        copy[pos] = original;
        if (ok) {
          std::size_t cur = best.load();
          while (t < cur && !best.compare_exchange_weak(cur, t)) {
          }
        }
      }
    };
    // Most searches end after cheap rejections; threads only pay off when
    // the variants take long, so they join in after a short solo start.
    Bytes own(raw.begin(), raw.end());
    const auto solo_from = std::chrono::steady_clock::now();
    work(own, solo_from + options.solo_start);
    const std::size_t done = next.load();
    const bool open = done < to_decode.size() && to_decode[done] < best.load();
    bool slow = false;
    if (open && done > 0) {
      const auto spent = std::chrono::steady_clock::now() - solo_from;
      slow = spent / done * (to_decode.size() - done) > WORTH_THREADS;
    }
    if (threads > 1 && open && (slow || done == 0)) {
      std::vector<std::thread> pool;
      pool.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([&] {
          Bytes copy(raw.begin(), raw.end());
          work(copy, std::nullopt);
        });
      work(own, std::nullopt);
      for (auto& th : pool) th.join();
    } else {
      work(own, std::nullopt);
    }

    const std::size_t winner = best.load();
    if (winner == NONE) return std::nullopt;
    BitFlipFix fix = make_fix(raw, winner);
    if (decodes(fix.data, options.mode, false)) return fix;
    // The full decode disagreed or the picture is no picture; keep looking after it.
    start = winner + 1;
  }
  return std::nullopt;
}

}  // namespace tess::repair

// Durations over a recent window in a fixed-size histogram, for percentiles at the cost of one count per
// duration; included only through nimbat_async.hpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifndef VUSK_NIMBAT_ASYNC_PARTS
#error "include nimbat_async.hpp, not one of its parts"
#endif

namespace vusk::rk {

// The durations of the last kSlices slices of time (kSliceLength each; the slice being filled included), as
// counts in logarithmic buckets of 1/8 of a power of two: a percentile is within about 6 % of the true
// value. One thread records (the engine's callback thread); any thread reads, from atomics only, so a read
// racing a record or a slice's reset may be one count off, never torn.
class LatencyWindow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSliceLength{5};
    static constexpr std::size_t kSlices = 4;

    // Percentiles of the window in seconds; all zero when it holds no duration.
    struct Percentiles {
        uint64_t count = 0;
        double p50 = 0.0;
        double p90 = 0.0;
        double p99 = 0.0;
    };

    LatencyWindow() {
        for (Slice& slice : slices_) {
            slice.epoch.store(-1);
            for (auto& count : slice.counts) count.store(0);
        }
    }
    LatencyWindow(const LatencyWindow&) = delete;
    LatencyWindow& operator=(const LatencyWindow&) = delete;

    // Counts `duration`, ended at `now`. The recording thread only.
    void record(Clock::duration duration, Clock::time_point now) {
        const int64_t epoch = epoch_of(now);
        Slice& slice = slices_[static_cast<std::size_t>(epoch) % kSlices];
        if (slice.epoch.load(std::memory_order_relaxed) != epoch) {
            // The slice held durations kSlices slices old: start it afresh.
            for (auto& count : slice.counts) count.store(0, std::memory_order_relaxed);
            slice.epoch.store(epoch, std::memory_order_release);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
        auto& count = slice.counts[bucket_of(ns < 0 ? 0 : static_cast<uint64_t>(ns))];
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // The window's percentiles as of `now`, each the middle of the bucket it falls in. Any thread.
    Percentiles percentiles(Clock::time_point now) const {
        std::array<uint64_t, kBuckets> counts{};
        const int64_t current = epoch_of(now);
        uint64_t total = 0;
        for (const Slice& slice : slices_) {
            const int64_t epoch = slice.epoch.load(std::memory_order_acquire);
            if (epoch < 0 || epoch > current || current - epoch >= static_cast<int64_t>(kSlices)) continue;
            for (std::size_t i = 0; i < kBuckets; ++i) {
                const uint64_t n = slice.counts[i].load(std::memory_order_relaxed);
                counts[i] += n;
                total += n;
            }
        }
        Percentiles result;
        result.count = total;
        if (total == 0) return result;
        result.p50 = quantile(counts, total, 0.50);
        result.p90 = quantile(counts, total, 0.90);
        result.p99 = quantile(counts, total, 0.99);
        return result;
    }

    // The bucket of a duration of `ns` nanoseconds: 0 below 1,024 ns, then 8 per power of two; the last
    // takes everything from 2^38 ns (about 4.6 minutes) up.
    static std::size_t bucket_of(uint64_t ns) {
        if (ns < (uint64_t{1} << kFirstBit)) return 0;
        const int msb = 63 - __builtin_clzll(ns);
        const int octave = msb - kFirstBit;
        if (octave >= kOctaves) return kBuckets - 1;
        const auto sub = static_cast<std::size_t>((ns >> (msb - 3)) & 7u);
        return 1 + static_cast<std::size_t>(octave) * 8 + sub;
    }

    // The middle of bucket `index`, in nanoseconds.
    static double bucket_middle_ns(std::size_t index) {
        if (index == 0) return static_cast<double>(uint64_t{1} << (kFirstBit - 1));
        const std::size_t octave = (index - 1) / 8;
        const std::size_t sub = (index - 1) % 8;
        const double unit = static_cast<double>(uint64_t{1} << (octave + kFirstBit - 3));
        return (8.0 + static_cast<double>(sub) + 0.5) * unit;
    }

  private:
    static constexpr int kFirstBit = 10;  // bucket 0 holds everything below 2^10 ns
    static constexpr int kOctaves = 28;
    static constexpr std::size_t kBuckets = 1 + kOctaves * 8;

    struct Slice {
        std::atomic<int64_t> epoch;  // which slice of time the counts belong to; -1 before the first
        std::array<std::atomic<uint32_t>, kBuckets> counts;
    };

    static int64_t epoch_of(Clock::time_point now) {
        return static_cast<int64_t>(now.time_since_epoch() / kSliceLength);
    }

    static double quantile(const std::array<uint64_t, kBuckets>& counts, uint64_t total, double q) {
        // The smallest bucket below which at least q of the durations lie.
        const auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
        uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen >= rank) return bucket_middle_ns(i) * 1e-9;
        }
        return bucket_middle_ns(kBuckets - 1) * 1e-9;
    }

    std::array<Slice, kSlices> slices_;  // slice e of time lives at e % kSlices; written by the recorder
};

}  // namespace vusk::rk

// What the bench programs print: latency percentiles as "key value" lines and
// the samples themselves, one a line, for the latency plot.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace bench {

// The p-th percentile (nearest rank) of the values; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[rank == 0 ? 0 : rank - 1];
}

// <name>_us_p50, _us_p99, _us_mean and _per_s (round trips a second at the mean).
inline void PrintLatencies(const char* name, const std::vector<double>& us) {
  const double mean = us.empty() ? 0 : std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  std::printf("%s_us_p50 %.1f\n%s_us_p99 %.1f\n%s_us_mean %.1f\n%s_per_s %.1f\n", name, Percentile(us, 50), name,
              Percentile(us, 99), name, mean, name, mean > 0 ? 1e6 / mean : 0.0);
}

// Round trips at one size of the size sweep: `count` up to 64 KiB, fewer
// above (a 8 MiB round trip costs what a thousand small ones do), at least 5.
inline int SweepCount(int count, long size) {
  const long scaled = size > 65536 ? static_cast<long>(count) * 65536 / size : count;
  return static_cast<int>(std::max(5L, scaled));
}

inline void WriteSamples(const char* path, const std::vector<double>& us) {
  if (std::FILE* out = std::fopen(path, "w")) {
    for (double v : us) std::fprintf(out, "%.1f\n", v);
    std::fclose(out);
  }
}

}  // namespace bench

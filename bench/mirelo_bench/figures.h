// mirelo-bench's figures: latency samples and the report every run prints (a table of rows, or
// one JSON object with --json). Rows keep the order they were added in. Not thread-safe: each
// Samples and Report belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace mirelo::bench {

struct Samples {
  std::vector<double> v;  // milliseconds
  void add(double ms) { v.push_back(ms); }
  std::size_t count() const { return v.size(); }
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size()));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  }
  double max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

struct Report {
  std::vector<std::pair<std::string, std::string>> rows;
  void add(const std::string& k, double v, int digits = 2);
  void add(const std::string& k, long long v) { rows.emplace_back(k, std::to_string(v)); }
  void add(const std::string& k, int v) { rows.emplace_back(k, std::to_string(v)); }
  void add(const std::string& k, std::size_t v) { rows.emplace_back(k, std::to_string(v)); }
  void text(const std::string& k, const std::string& v) { rows.emplace_back(k, "\"" + v + "\""); }
  // KEY_p50_ms, KEY_p99_ms and KEY_max_ms.
  void latency(const std::string& k, Samples& s);
  void print(bool json);
};

}  // namespace mirelo::bench

// mirelo-bench's figures (see figures.h).
#include "bench/mirelo_bench/figures.h"

#include <iostream>
#include <sstream>

namespace mirelo::bench {

// Turns measured values into rows of a name and ready JSON text, bare for numbers and quoted for
// strings, so the JSON output copies them unchanged and the table only strips the outer quotes.
void Report::add(const std::string& k, double v, int digits) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(digits);
  s << v;
  rows.emplace_back(k, s.str());
}

// pct() sorts the samples in place, so their arrival order is lost; an empty set gives three rows
// of 0.000.
void Report::latency(const std::string& k, Samples& s) {
  add(k + "_p50_ms", s.pct(50), 3);
  add(k + "_p99_ms", s.pct(99), 3);
  add(k + "_max_ms", s.max(), 3);
}

void Report::print(bool json) {
  if (json) {
    std::cout << "{";
    for (std::size_t i = 0; i < rows.size(); ++i)
      std::cout << (i ? ", " : "") << "\"" << rows[i].first << "\": " << rows[i].second;
    std::cout << "}\n";
    return;
  }
  std::size_t w = 0;
  for (auto& r : rows) w = std::max(w, r.first.size());
  for (auto& r : rows) {
    std::string v = r.second;
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    std::cout << "  " << r.first << std::string(w - r.first.size() + 2, ' ') << v << "\n";
  }
}

}  // namespace mirelo::bench

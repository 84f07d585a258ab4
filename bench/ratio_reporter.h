// A console report that ends with each rate that matters as a part of its baseline's, both
// measured in the same run: the medians of the repetitions, and the range of each.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velna::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Ratio {
    std::string name, baseline, what;  // what the rate is of
  };
  // The rate is the counter given, divided by scale and shown with the unit.
  struct Rate {
    std::string counter = "bytes_per_second";
    double scale = 1 << 20;
    std::string unit = "MiB/s";
  };
  RatioReporter(std::vector<Ratio> ratios, Rate rate)
      : ratios_(std::move(ratios)), rate_(std::move(rate)) {}
  explicit RatioReporter(std::vector<Ratio> ratios) : RatioReporter(std::move(ratios), Rate()) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find(rate_.counter);
      if (r.run_type == Run::RT_Iteration && it != r.counters.end() && r.error_message.empty())
        rates_[r.run_name.function_name].push_back(it->second.value / rate_.scale);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& r : ratios_) {
      auto& rates = rates_[r.name];
      auto& base = rates_[r.baseline];
      if (rates.empty() || base.empty()) continue;
      std::sort(rates.begin(), rates.end());
      std::sort(base.begin(), base.end());
      double m = rates[rates.size() / 2], b = base[base.size() / 2];
      std::printf("%s\n",
                  fmt::format("{}: {:.0f} {} ({:.0f}-{:.0f}), {:.2f} of {} ({:.0f} {}, "
                              "{:.0f}-{:.0f}), medians of {} and {} runs",
                              r.what, m, rate_.unit, rates.front(), rates.back(), m / b, r.baseline,
                              b, rate_.unit, base.front(), base.back(), rates.size(), base.size())
                      .c_str());
    }
  }

 private:
  std::vector<Ratio> ratios_;
  Rate rate_;
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace velna::bench

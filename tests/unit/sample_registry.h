// Test helper: a registry whose exposition is the same on every run and
// reaches every corner of the four formats: escapes and UTF-8 in help and
// label texts, a zero, negative zero, infinities, NaN, the shortest and the
// longest round-trip digits, creation times with and without nanoseconds and
// before the epoch, labels declared out of name order, and the process
// collector over the fixture tree. The golden files in testdata/golden hold
// its encodings.
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "process_collector.h"
#include "registry.h"

inline std::unique_ptr<Registry> sampleRegistry(const std::string& procRoot) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::system_clock;
  auto reg = std::make_unique<Registry>();
  std::vector<std::shared_ptr<Collector>> all;
  all.push_back(std::make_shared<ProcessCollector>(procRoot, 42));

  auto zero = std::make_shared<Gauge>("a_zero", "");
  auto negZero = std::make_shared<Gauge>("a_negative_zero", "Back\\slash, new\nline, \"quotes\".");
  negZero->set(-0.0);
  auto info = std::make_shared<LabelledGauge>("b_info", "Labels declared out of order: grün €.",
                                              std::vector<std::string>{"zeta", "alpha", "mid"});
  const std::vector<std::vector<std::string>> series = {
      {"1", "grün", "€𝄞"},
      {"2", "tab\there", "ctl\x01\x1f\x7f"},
      {"3", "quote\" back\\slash ' apos", "new\nline\rreturn"},
      {"4", "", "?\?=trigraph"},
      {"0", "", "x"},
  };
  double value = 1;
  for (const auto& s : series) (void)info->set(s, value++);

  auto values = std::make_shared<LabelledGauge>("c_values", "Values at the edges.",
                                                std::vector<std::string>{"case"});
  const std::pair<const char*, double> cases[] = {
      {"nan", std::nan("")},
      {"inf", std::numeric_limits<double>::infinity()},
      {"minus_inf", -std::numeric_limits<double>::infinity()},
      {"one", 1},
      {"minus_one", -1},
      {"tenth", 0.1},
      {"third", 1.0 / 3},
      {"small", 1e-5},
      {"fraction", 123456.7},
      {"million", 1e6},
      {"two_to_53_plus_1", 9007199254740993.0},
      {"uint64_max", 18446744073709551615.0},
      {"denormal", 5e-324},
      {"largest", std::numeric_limits<double>::max()},
      {"timestamp", 1712345678},
      {"negative_fraction", -2.5e-5},
  };
  for (const auto& [name, v] : cases) (void)values->set({name}, v);

  auto at = [](int64_t ns) { return Clock::time_point(nanoseconds(ns)); };
  auto withNanos =
      std::make_shared<Counter>("d_total", "Created with nanoseconds.", at(1700000000'000000005));
  withNanos->inc();
  auto wholeSeconds =
      std::make_shared<Counter>("e_total", "Created on a whole second.", at(1700000000'000000000));
  for (int i = 0; i < 300; ++i) wholeSeconds->inc();
  auto beforeEpoch =
      std::make_shared<Counter>("f_total", "Created before the epoch.", at(-1'500000000));
  auto atEpoch = std::make_shared<Counter>("g_total", "Created at the epoch.", at(0));

  for (auto c : std::vector<std::shared_ptr<Collector>>{zero, negZero, info, values, withNanos,
                                                        wholeSeconds, beforeEpoch, atEpoch}) {
    all.push_back(c);
  }
  (void)reg->registerCollectors(all);
  return reg;
}

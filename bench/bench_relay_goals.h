#pragma once

// The goals both relay benchmarks judge: a first run as fast as the later ones, and the relay
// ahead of scp with the same cipher.

#include "bench_process_memory.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace vf::bench {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return 0;
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A user's transfer is the first of its process's life and of the pages it takes: it must run as
// fast as the ones after it. `rate_label` and `cpu_label` name the figures in the printed line,
// `note` follows the verdict; nothing judged with fewer than two runs.
inline std::optional<bool> judge_first_run(const char *rate_label, const char *cpu_label,
                                           const std::vector<double> &rates,
                                           const std::vector<double> &receiver_cpu, const char *note = "")
{
    if (rates.size() < 2 || receiver_cpu.size() != rates.size()) {
        std::printf("goal first run at least 0.9 x the later runs: not measured (needs --runs 2 or more)\n");
        return std::nullopt;
    }
    const double later = median(std::vector<double>(rates.begin() + 1, rates.end()));
    const double later_cpu = median(std::vector<double>(receiver_cpu.begin() + 1, receiver_cpu.end()));
    const bool met = rates.front() >= 0.9 * later;
    std::printf("first run: %s%.1f MiB/s, %s %.2f CPU-s/GiB; later runs (median) %.1f MiB/s, %.2f CPU-s/GiB; "
                "first / later %.2f\n",
                rate_label, rates.front(), cpu_label, receiver_cpu.front(), later, later_cpu,
                later > 0 ? rates.front() / later : 0.0);
    std::printf("goal first run at least 0.9 x the later runs: %s%s\n", verdict(met), note);
    return met;
}

// `ours` (MiB/s, named `label`) against scp's median in the same invocation; nothing judged
// without an scp figure.
inline std::optional<bool> judge_against_scp(const char *label, double ours, const std::vector<double> &scp_rates)
{
    if (scp_rates.empty())
        return std::nullopt;
    const double scp_rate = median(scp_rates);
    const bool met = ours >= 1.1 * scp_rate;
    std::printf("goal %s at least 1.1 x scp with the same cipher (%.1f MiB/s, scp %.1f MiB/s, ratio %.2f): %s\n", label,
                1.1 * scp_rate, scp_rate, scp_rate > 0 ? ours / scp_rate : 0.0, verdict(met));
    return met;
}

} // namespace vf::bench

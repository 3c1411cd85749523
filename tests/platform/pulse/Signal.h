#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tandel::test {

// Measurements of one channel of captured interleaved samples.
struct Signal {
  // Amplitude of the sine component at `frequency` (Goertzel over the samples).
  static double amplitudeAt(const std::vector<float>& mono, double frequency, double rate) {
    if (mono.empty()) return 0;
    const double w = 2 * M_PI * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : mono) {
      const double s = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / double(mono.size());
  }

  static double peak(const std::vector<float>& samples) {
    double most = 0;
    for (float x : samples) most = std::max(most, double(std::fabs(x)));
    return most;
  }

  // For a pure sine at `frequency`, x[n+1] = 2 cos(w) x[n] - x[n-1]. Returns the
  // largest deviation from that rule: a dropped or repeated sample, a gap or a
  // jump shows as a large one.
  static double worstContinuityError(const std::vector<float>& mono, double frequency, double rate,
                                     std::size_t* where = nullptr) {
    const double c = 2 * std::cos(2 * M_PI * frequency / rate);
    double worst = 0;
    for (std::size_t n = 1; n + 1 < mono.size(); ++n) {
      const double e = std::fabs(mono[n + 1] - (c * mono[n] - mono[n - 1]));
      if (e > worst) {
        worst = e;
        if (where) *where = n;
      }
    }
    return worst;
  }

  static std::vector<float> channel(const std::vector<float>& interleaved, int channels, int which) {
    std::vector<float> mono;
    mono.reserve(interleaved.size() / std::size_t(channels));
    for (std::size_t i = std::size_t(which); i < interleaved.size(); i += std::size_t(channels))
      mono.push_back(interleaved[i]);
    return mono;
  }
};

}  // namespace tandel::test

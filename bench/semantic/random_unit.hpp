// Vectors for the semantic benchmarks: directions drawn uniformly, so that a
// synthesised table has no structure a scan could exploit.
#pragma once

#include <cmath>
#include <random>

#include "vorlan/semantic/store.hpp"

namespace vorlan::bench {

// A unit vector of `dim` elements in a uniformly random direction.
inline semantic::Vector random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> d;
  semantic::Vector v(dim);
  double n = 0;
  for (float& x : v) {
    x = d(rng);
    n += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

}  // namespace vorlan::bench

// Rounding to the nearest whole number with halves to the even one, as
// the system shows sizes and times: the one helper for it.
#pragma once

#include <cmath>
#include <cstdint>

// v rounded half to even, whatever the floating-point rounding mode.
inline int64_t Round_HalfEven(double v) {
  double r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  return static_cast<int64_t>(r);
}

// numerator / denominator rounded half to even, exactly in integers
// (denominator not 0).
inline int64_t Round_HalfEvenRatio(int64_t numerator, int64_t denominator) {
  int64_t q = numerator / denominator;
  const int64_t r = numerator % denominator;
  const uint64_t rest = r < 0 ? 0 - static_cast<uint64_t>(r) : static_cast<uint64_t>(r);
  const uint64_t whole = denominator < 0 ? 0 - static_cast<uint64_t>(denominator) : static_cast<uint64_t>(denominator);
  const uint64_t other = whole - rest;  // the way to the next whole number
  if (rest > other || (rest == other && (q & 1) != 0)) q += (numerator < 0) != (denominator < 0) ? -1 : 1;
  return q;
}

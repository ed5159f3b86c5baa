#pragma once

#include <cstdint>

/// a * b into *result; false (and *result untouched) when the product does not fit.
template <typename T>
[[nodiscard]] bool checked_mul(T a, T b, T* result) {
  T product;
  if (__builtin_mul_overflow(a, b, &product))
    return false;
  *result = product;
  return true;
}

/// a + b into *result; false (and *result untouched) when the sum does not fit.
template <typename T>
[[nodiscard]] bool checked_add(T a, T b, T* result) {
  T sum;
  if (__builtin_add_overflow(a, b, &sum))
    return false;
  *result = sum;
  return true;
}

/// value rounded up to a multiple of 4; false when that does not fit.
[[nodiscard]] inline bool checked_align4(uint64_t value, uint64_t* result) {
  uint64_t padded;
  if (!checked_add<uint64_t>(value, 3, &padded))
    return false;
  *result = padded & ~uint64_t{3};
  return true;
}

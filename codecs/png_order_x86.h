#pragma once

// The byte order of 3-byte PNG rows with x86's byte shuffles (SSSE3), which the compiler does
// not make of the plain loop, for the processors that have them.

#include <cstdint>

/// Whether this processor has the byte shuffles (SSSE3); false off x86.
bool png_order_shuffles_available();

/// Puts the first pixels of a row of `width` blue-green-red pixels into PNG's red-green-blue
/// order, five at a time while at least one more pixel follows (so that every 16-byte read and
/// write stays inside the row); returns how many it did, for the plain loop to finish. Only
/// where png_order_shuffles_available() says so.
uint32_t bgr_to_png_order_shuffled(const uint8_t* __restrict source, uint32_t width,
                                   uint8_t* __restrict row);

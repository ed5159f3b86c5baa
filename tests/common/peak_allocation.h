#pragma once

// The most bytes a piece of code holds from malloc at once, as the address sanitizer's allocator
// hands them out (through its allocation hooks); with another allocator nothing is measured.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define LAMINOR_PEAK_ALLOCATION 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

/// While it lives, counts what every thread allocates and releases; most() is the most held at
/// once beyond what was held when it started (releases of older blocks count against it).
class PeakAllocation {
 public:
  /// Whether this build measures (under the address sanitizer only).
  static constexpr bool kMeasures =
#ifdef LAMINOR_PEAK_ALLOCATION
      true;
#else
      false;
#endif

  PeakAllocation() {
#ifdef LAMINOR_PEAK_ALLOCATION
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(allocated, released) != 0;
    (void)installed;
#endif
    state().held = 0;
    state().most = 0;
    state().counting = true;
  }
  PeakAllocation(const PeakAllocation&) = delete;
  PeakAllocation& operator=(const PeakAllocation&) = delete;
  ~PeakAllocation() {
    state().counting = false;
  }

  int64_t most() const {
    return state().most.load();
  }

 private:
  struct State {
    std::atomic<bool> counting{false};
    std::atomic<int64_t> held{0}, most{0};
  };
  static State& state() {
    static State shared;
    return shared;
  }
#ifdef LAMINOR_PEAK_ALLOCATION
  static void allocated(const volatile void*, size_t size) {
    State& s = state();
    if (!s.counting.load())
      return;
    const int64_t now = s.held += static_cast<int64_t>(size);
    int64_t most = s.most.load();
    while (now > most && !s.most.compare_exchange_weak(most, now)) {
    }
  }
  static void released(const volatile void* pointer) {
    State& s = state();
    if (s.counting.load() && pointer != nullptr)
      s.held -= static_cast<int64_t>(__sanitizer_get_allocated_size(pointer));
  }
#endif
};

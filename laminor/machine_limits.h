#pragma once

#include <cstddef>
#include <cstdint>

/// The CPUs this process may run on: its affinity mask, and no more than a cgroup's cpu.max
/// quota allows (rounded up). At least 1.
unsigned usable_cpus();

/// The memory this process may use: physical memory, or a cgroup's memory.max when smaller.
uint64_t usable_memory();

/// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
/// force.
uint64_t raise_descriptor_limit();

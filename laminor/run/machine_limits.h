#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

/// The CPUs this process may run on: its affinity mask, and no more than a cgroup's cpu.max
/// quota allows (rounded up). At least 1.
unsigned usable_cpus();

/// The memory this process may use: physical memory, or a cgroup's limit or the address space
/// left under its own limit when smaller.
uint64_t usable_memory();

/// The address space this process may still map under its soft limit (RLIMIT_AS): the limit
/// less what it maps now, 0 when it maps that much already; none when no limit is set.
std::optional<uint64_t> address_space_room();

/// The smallest memory limit that a control group sets on the process, along the whole path
/// from its own group up to the root, in version 2 (memory.max) and version 1
/// (memory.limit_in_bytes) alike; none when no group sets one. `root` is the folder that holds
/// proc/ and sys/ ("" on a real machine; a fake tree in tests). Files that are missing or do not
/// hold a number ("max", v1's near-2^63 "no limit" is a number and so only ever larger) are
/// passed over.
std::optional<uint64_t> cgroup_memory_limit(const std::string& root);

/// Sets the allocator up for the memory budget. Every block of 4 MiB or more (a picture's, a
/// canvas's, an encoder's buffer) gets a mapping of its own, given back to the system when it
/// is freed: otherwise glibc raises that threshold to the largest block freed (up to 32 MiB)
/// and keeps later blocks of that size in the arena of the thread that freed them, so that each
/// worker keeps the memory of its last composites resident, outside every grant. Under a limit
/// on address space (RLIMIT_AS) every thread shares one arena: glibc reserves 64 MiB of address
/// space for each thread's own, which the limit counts, so that workers would take the room a
/// run on one thread renders in. Call once, before another thread starts.
void tune_allocator();

/// Raises the soft limit of open descriptors to the hard limit; returns the soft limit now in
/// force.
uint64_t raise_descriptor_limit();

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "laminor/run/options.h"
#include "laminor/run/pipeline_window.h"

// What a run may hold, from the command line and the machine.

/// The layer cache's budget in bytes: --cache-size, or the smaller of 1 GiB and a quarter of
/// the memory the process may use.
uint64_t cache_budget(const RunOptions& options);

/// The memory budget of the combinations being rendered: --canvas-memory, or a quarter of the
/// memory the process may use.
uint64_t canvas_budget(const RunOptions& options);

/// With --atlas: the bytes of frames the workers keep for the sheets (FrameHold), a quarter of
/// the canvas budget and at most 512 MiB; frames past it are read back from their files.
uint64_t held_frame_budget(const RunOptions& options);

/// The bytes the combinations in flight may hold (MemoryBudget): the canvas budget, less with
/// --atlas the held frames' share and as much again for packing a pose (reading frames back,
/// drawing sheets), so that all three together stay within the canvas budget.
uint64_t render_budget(const RunOptions& options);

/// How many of `jobs` threads may start when the address space left is `room` (none: no limit)
/// and each thread's stack takes `stack` of it: no more stacks than a quarter of the room, the
/// other quarters being the cache's, the canvas budget's and the program's. At least 1.
unsigned jobs_within_address_space(unsigned jobs, std::optional<uint64_t> room, uint64_t stack);

/// jobs_within_address_space for this process: the room its RLIMIT_AS leaves, and the stack a
/// thread gets (RLIMIT_STACK, 8 MiB when unlimited).
unsigned run_jobs(unsigned jobs);

/// How many combinations may wait to be put in place, as this process's descriptors and cleanup
/// slots allow.
size_t run_window(unsigned jobs, bool gallery);

/// The window, the probes' kept files (at most `most_kept_files`) and the threads that hold
/// files beside the pipeline, from the same share of this process's descriptors.
DescriptorShares run_descriptor_shares(unsigned jobs, bool gallery, size_t most_kept_files);

/// How many of `jobs` threads may read layers at once (the check's workers), as this process's
/// descriptors allow.
unsigned run_reader_threads(unsigned jobs);

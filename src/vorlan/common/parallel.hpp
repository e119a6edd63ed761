// Fan-out of independent work items over a few threads. The work of a large
// repository (reading, hashing, parsing thousands of files) is per file and
// needs no shared state, so the only coordination is a shared cursor.
#pragma once

#include <cstddef>
#include <functional>

namespace vorlan {

// The number of threads that saturate this machine: one per online core, at
// least 1.
unsigned default_thread_count() noexcept;

// Calls `fn(i)` once for every i in [0, count), on up to `threads` threads
// (the calling thread is one of them; 0 means default_thread_count()), and
// returns once every call has returned. Items are claimed in ascending order,
// so early items finish first. After the first call that throws, or once
// Ctrl+C was pressed, no further item is started; the first exception is
// rethrown after every thread has stopped (then Interrupted when only the
// interrupt stopped the work).
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& fn);

// Calls `fn(begin, end)` once for each of up to `parts` contiguous ranges that
// cover [0, count) in order (none when count is 0), one on the calling thread
// and the others on threads of their own, for numeric work whose ranges are
// few and take about equally long. Returns once every call has returned, then
// rethrows the first exception; Ctrl+C is the caller's to check.
void parallel_ranges(std::size_t count, std::size_t parts,
                     const std::function<void(std::size_t, std::size_t)>& fn);

}  // namespace vorlan

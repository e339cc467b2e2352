#pragma once
// Stopping one thread before each of its file-changing system calls (renames, links, unlinks,
// syncs), so that a test can act between two steps of a file operation, where a program saving at
// that very moment would, and can see the order of the steps. Linux only: it is made of seccomp
// user notifications, which the kernel offers to a thread that filters its own system calls.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

/// One system call stopped before it went ahead.
struct SyscallStep {
  std::string call;  ///< its name: "rename", "renameat2", "linkat", "unlinkat", "fsync", ...
  std::string file;  ///< for a sync, the path of the file or folder it syncs; empty otherwise
};

/// What the file system the stopped thread works on is made to lack, as some file systems do.
struct MissingFeatures {
  bool rename_flags = false;  ///< renameat2's flags (RENAME_NOREPLACE, RENAME_EXCHANGE): EINVAL
  bool links = false;         ///< hard links: EPERM
};

/// Whether this system can stop a thread's system calls (the kernel allows seccomp user
/// notifications with a continue); where not, tests that need it skip.
bool can_stop_syscalls();

/// Runs `body` on a thread of its own that is stopped before each of its renames, links,
/// unlinks, folder removals and syncs: `at_step` runs on the calling thread with the step and
/// its number (from 0), then the call goes ahead. Gives the steps in order. Calls made to a
/// missing feature fail as that file system would fail them, and are not steps.
std::vector<SyscallStep> run_with_steps(
    const std::function<void()>& body,
    const std::function<void(const SyscallStep&, std::size_t)>& at_step = {},
    MissingFeatures missing = {});

}  // namespace velmora::testing

/*
 * Runs a test body on a thread of its own under a seccomp filter that turns renames, links,
 * unlinks, rmdir and sync calls into user notifications. The calling thread answers each one: it
 * records the call, and for sync calls the file behind the descriptor, then lets the call go on.
 * The body thread installs the filter, hands back the listener through a promise, runs the body
 * and then writes to an eventfd. The answering loop polls both descriptors. MissingFeatures adds
 * rules that make flagged renameat2 fail with EINVAL and link calls fail with EPERM.
 */
#include "support/syscall_steps.hpp"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

namespace velmora::testing {
namespace {

#if defined(__x86_64__)
// These values match seccomp_data.arch. Calls made under any other architecture are allowed
// unfiltered.
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_arch = 0;  // no filter is made: tests that need one skip
#endif

struct Call {
  long number;
  const char* name;
};

// The calls that stop, as far as this architecture has them.
const std::vector<Call>& stopping_calls() {
  // Built once. The #ifdefs are needed because some architectures, such as aarch64, have no legacy
  // rename, link, unlink or rmdir numbers.
  static const std::vector<Call> calls = {
#ifdef __NR_rename
      {__NR_rename, "rename"},
#endif
#ifdef __NR_renameat
      {__NR_renameat, "renameat"},
#endif
      {__NR_renameat2, "renameat2"},
#ifdef __NR_link
      {__NR_link, "link"},
#endif
      {__NR_linkat, "linkat"},
#ifdef __NR_unlink
      {__NR_unlink, "unlink"},
#endif
      {__NR_unlinkat, "unlinkat"},
#ifdef __NR_rmdir
      {__NR_rmdir, "rmdir"},
#endif
      {__NR_fsync, "fsync"},         {__NR_fdatasync, "fdatasync"}, {__NR_syncfs, "syncfs"},
  };
  return calls;
}

// The low 32 bits of a system call's argument.
constexpr std::uint32_t argument_offset(int index) {
  // seccomp_data holds each argument as 64 bits, but classic BPF loads 32-bit words. The low half
  // sits at args + 8*index, plus 4 on big-endian. Example: argument 4 on little-endian is at args
  // + 32.
  constexpr std::uint32_t args = offsetof(seccomp_data, args);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return args + 8 * index + 4;
#else
  return args + 8 * index;
#endif
}

std::vector<sock_filter> filter_program(MissingFeatures missing) {
  std::vector<sock_filter> program;
  auto statement = [&](std::uint16_t code, std::uint32_t k) {
    program.push_back(BPF_STMT(code, k));
  };
  // Jumps over `skip` instructions unless the accumulator equals `k`.
  auto unless_equal = [&](std::uint32_t k, std::uint8_t skip) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, skip));
  };
  constexpr std::uint16_t load = BPF_LD | BPF_W | BPF_ABS;
  constexpr std::uint16_t ret = BPF_RET | BPF_K;
  statement(load, offsetof(seccomp_data, arch));
  // If the architecture matches, skip the allow that follows; any other architecture is allowed.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0));
  statement(ret, SECCOMP_RET_ALLOW);
  statement(load, offsetof(seccomp_data, nr));
  if (missing.rename_flags) {
    // renameat2 with any flag fails; without flags it stops like a rename.
    unless_equal(__NR_renameat2, 4);
    statement(load, argument_offset(4));
    // Zero flags jump over the EINVAL return to the notification.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
    statement(ret, SECCOMP_RET_ERRNO | EINVAL);
    statement(ret, SECCOMP_RET_USER_NOTIF);
  }
  if (missing.links) {
    for (const Call& call : stopping_calls()) {
      if (std::strcmp(call.name, "link") != 0 && std::strcmp(call.name, "linkat") != 0) continue;
      // The accumulator still holds the call number here, because a renameat2 has already returned
      // in the block above.
      unless_equal(static_cast<std::uint32_t>(call.number), 1);
      statement(ret, SECCOMP_RET_ERRNO | EPERM);
    }
  }
  // Every listed call that got this far notifies. Link calls and renameat2 may already have
  // returned above, so their entries here are not reached in that case.
  for (const Call& call : stopping_calls()) {
    unless_equal(static_cast<std::uint32_t>(call.number), 1);
    statement(ret, SECCOMP_RET_USER_NOTIF);
  }
  // All other calls run unhindered.
  statement(ret, SECCOMP_RET_ALLOW);
  return program;
}

// Filters the calling thread's system calls; gives the listener, or -errno.
int stop_own_syscalls(MissingFeatures missing) {
  if (this_arch == 0) return -ENOSYS;
  // The kernel requires no_new_privs for an unprivileged process to install a seccomp filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
  auto program = filter_program(missing);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
  return listener < 0 ? -errno : static_cast<int>(listener);
}

SyscallStep step_of(const seccomp_data& data) {
  SyscallStep step;
  for (const Call& call : stopping_calls()) {
    // `step.call` stays empty for a number not in the list.
    if (call.number == data.nr) step.call = call.name;
  }
  if (step.call == "fsync" || step.call == "fdatasync" || step.call == "syncfs") {
    // The stopped thread is one of this process's: its descriptors are ours.
    const auto link = "/proc/self/fd/" + std::to_string(static_cast<int>(data.args[0]));
    char target[4096];
    const auto length = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating NUL, so the returned length is used. On failure the file stays
    // empty.
    if (length > 0) step.file.assign(target, static_cast<std::size_t>(length));
  }
  return step;
}

// Answers each stop until `done` is signalled, which the stopped thread does once its body ended.
std::vector<SyscallStep> answer_stops(
    int listener, int done, const std::function<void(const SyscallStep&, std::size_t)>& at_step) {
  std::vector<SyscallStep> steps;
  while (true) {
    pollfd fds[] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return steps;
    }
    // The listener has nothing pending, so `done` was the ready one: the body ended and no more
    // stops can come.
    if ((fds[0].revents & POLLIN) == 0) return steps;  // ended, with nothing stopped
    seccomp_notif stop{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &stop) != 0) {
      // ENOENT means the stopped call went away, for example through a signal, before it was
      // received; polling again goes on.
      if (errno == EINTR || errno == ENOENT) continue;
      ADD_FAILURE() << "receiving a stop: " << std::strerror(errno);
      return steps;
    }
    SyscallStep step = step_of(stop.data);
    // `at_step` runs while the body thread is still stopped. Its index counts the earlier steps,
    // so a test can act at one exact step.
    if (at_step) at_step(step, steps.size());
    steps.push_back(std::move(step));
    seccomp_notif_resp go_on{};
    go_on.id = stop.id;
    // CONTINUE lets the kernel run the call as it was made, instead of faking its result.
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on);
  }
}

}  // namespace

bool can_stop_syscalls() {
  // The probe runs on a throwaway thread because a filter cannot be removed. It ends with that
  // thread. The result is cached for the process.
  static const bool can = [] {
    int listener = -1;
    std::thread probe([&] { listener = stop_own_syscalls({}); });
    probe.join();
    if (listener < 0) return false;
    ::close(listener);
    return true;
  }();
  return can;
}

std::vector<SyscallStep> run_with_steps(
    const std::function<void()>& body,
    const std::function<void(const SyscallStep&, std::size_t)>& at_step, MissingFeatures missing) {
  // `done` is signalled by the body thread once its body has ended, and it wakes the answering
  // loop's poll.
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    ADD_FAILURE() << "eventfd: " << std::strerror(errno);
    return {};
  }
  std::promise<int> listener_ready;
  std::thread stopped([&] {
    const int listener = stop_own_syscalls(missing);
    listener_ready.set_value(listener);
    // The body runs only if the filter went in. Either way `done` is signalled, so the answering
    // side never waits for nothing.
    if (listener >= 0) body();
    // Not a stopping call: eventfd writes are write(2).
    const std::uint64_t one = 1;
    (void)!::write(done, &one, sizeof one);
  });
  // Blocks until the filter is installed or has failed, before polling its listener.
  const int listener = listener_ready.get_future().get();
  std::vector<SyscallStep> steps;
  if (listener < 0) {
    ADD_FAILURE() << "can't stop system calls: " << std::strerror(-listener);
  } else {
    steps = answer_stops(listener, done, at_step);
  }
  // The thread has written to `done` by now, so joining cannot block on a stopped call.
  stopped.join();
  if (listener >= 0) ::close(listener);
  ::close(done);
  return steps;
}

}  // namespace velmora::testing

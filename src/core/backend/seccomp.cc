/*
 * Compiles a seccomp filter once per process and installs it in a child. build uses libseccomp to
 * make an allow-by-default x86-64 filter that answers each denied syscall with EPERM and kills on
 * any other architecture. It exports the result as raw BPF instructions. seccomp_filter caches
 * that program for good, so the child hook can install it with one prctl and no library calls.
 */
#include "core/backend/seccomp.h"

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/backend/fd.h"

namespace sandbox::core {
namespace {

std::atomic<const SeccompProgram*> g_program{nullptr};

std::unique_ptr<SeccompProgram> build() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return nullptr;
  std::unique_ptr<void, void (*)(void*)> guard(ctx, [](void* c) { seccomp_release(c); });
  // The context starts with the native architecture only; make sure that is x86-64 alone.
  if (seccomp_arch_native() != SCMP_ARCH_X86_64) {
    // Add x86-64 first, then drop the native architecture.
    if (seccomp_arch_add(ctx, SCMP_ARCH_X86_64) != 0) return nullptr;
    if (seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE) != 0) return nullptr;
  }
  // A syscall made under another architecture kills the whole process.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) return nullptr;
  // NO_NEW_PRIVS is set by the hook itself, before the filter.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) != 0) return nullptr;
  for (int nr : SECCOMP_DENIED_SYSCALLS) {
    if (seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0) != 0) return nullptr;
  }
  // seccomp_export_bpf writes to a descriptor, so an in-memory file collects the program; its size
  // must be a whole number of 8-byte instructions, e.g. 40 bytes gives 5.
  UniqueFd mem(::memfd_create("sandbox-seccomp", MFD_CLOEXEC));
  if (!mem) return nullptr;
  if (seccomp_export_bpf(ctx, mem.get()) != 0) return nullptr;
  off_t size = ::lseek(mem.get(), 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return nullptr;
  auto program = std::make_unique<SeccompProgram>();
  program->instructions.resize(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(mem.get(), program->instructions.data(), static_cast<size_t>(size), 0) != size) return nullptr;
  // sock_fprog's length is an unsigned short, so a longer program cannot be passed.
  if (program->instructions.size() > 0xFFFF) return nullptr;
  return program;
}

}  // namespace

const SeccompProgram* seccomp_filter() {
  if (const SeccompProgram* p = g_program.load(std::memory_order_acquire)) return p;
  auto built = build();
  if (!built) return nullptr;
  const SeccompProgram* expected = nullptr;
  // Two threads may both build; the loser frees its copy when built goes out of scope and returns
  // the winner's program, which the failed exchange loaded into expected.
  if (g_program.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
    return built.release();  // kept for the life of the process
  }
  return expected;
}

int install_seccomp_filter(const SeccompProgram* program) {
  // A null program installs nothing and counts as success, as do EINVAL and ENOSYS, which come
  // from kernels without filter mode.
  if (program == nullptr) return 0;
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program->instructions.size());
  prog.filter = const_cast<sock_filter*>(program->instructions.data());
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0) return 0;
  return (errno == EINVAL || errno == ENOSYS) ? 0 : errno;
}

}  // namespace sandbox::core

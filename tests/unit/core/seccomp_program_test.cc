// The compiled seccomp program, run through a small classic-BPF interpreter over made-up
// seccomp_data: what the kernel would decide for each architecture and number. (This host cannot
// make i386 calls at all, so the i386 path is checked here rather than by a real int 0x80.)
#include "core/backend/seccomp.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>

#include <cstring>
#include <optional>

namespace sandbox::core {
namespace {

// Mirrors the kernel's struct seccomp_data field by field, so the absolute word offsets the
// compiled program loads (nr at 0, arch at 4) read the same fields here; its 64 bytes bound every
// load.
struct Data {
  int32_t nr;
  uint32_t arch;
  uint64_t ip;
  uint64_t args[6];
};

// Interprets the subset of classic BPF the filter can use and returns the value of the first RET
// reached. An out-of-range load or scratch slot, an unknown opcode, or running past the last
// instruction yields nullopt, so a malformed program fails the test instead of reading garbage.
std::optional<uint32_t> run_bpf(const std::vector<sock_filter>& prog, const Data& d) {
  uint32_t a = 0, x = 0, mem[16] = {};
  unsigned char bytes[sizeof(Data)];
  std::memcpy(bytes, &d, sizeof(d));
  for (size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& f = prog[pc];
    const uint16_t cls = BPF_CLASS(f.code);
    switch (cls) {
      case BPF_LD:
        // Only 32-bit absolute loads that fit inside Data are accepted; for example k = 60 reads
        // the last four bytes, while k = 62 is rejected because 62 + 4 exceeds 64.
        if (BPF_MODE(f.code) == BPF_ABS && BPF_SIZE(f.code) == BPF_W && f.k + 4 <= sizeof(Data)) {
          std::memcpy(&a, bytes + f.k, 4);
        } else if (BPF_MODE(f.code) == BPF_IMM) {
          a = f.k;
        } else if (BPF_MODE(f.code) == BPF_MEM && f.k < 16) {
          a = mem[f.k];
        } else {
          return std::nullopt;
        }
        break;
      case BPF_LDX:
        if (BPF_MODE(f.code) == BPF_IMM) x = f.k;
        else if (BPF_MODE(f.code) == BPF_MEM && f.k < 16) x = mem[f.k];
        else return std::nullopt;
        break;
      case BPF_ST: if (f.k >= 16) return std::nullopt; mem[f.k] = a; break;
      case BPF_STX: if (f.k >= 16) return std::nullopt; mem[f.k] = x; break;
      case BPF_ALU: {
        const uint32_t v = BPF_SRC(f.code) == BPF_X ? x : f.k;
        switch (BPF_OP(f.code)) {
          case BPF_ADD: a += v; break;
          case BPF_SUB: a -= v; break;
          case BPF_AND: a &= v; break;
          case BPF_OR: a |= v; break;
          case BPF_LSH: a <<= v; break;
          case BPF_RSH: a >>= v; break;
          default: return std::nullopt;
        }
        break;
      }
      case BPF_JMP: {
        const uint32_t v = BPF_SRC(f.code) == BPF_X ? x : f.k;
        bool taken = false;
        switch (BPF_OP(f.code)) {
          // pc still points at this jump and the loop adds one more, so k counts instructions
          // after the next one, the same way jt and jf do below.
          case BPF_JA: pc += f.k; continue;
          case BPF_JEQ: taken = a == v; break;
          case BPF_JGT: taken = a > v; break;
          case BPF_JGE: taken = a >= v; break;
          case BPF_JSET: taken = (a & v) != 0; break;
          default: return std::nullopt;
        }
        pc += taken ? f.jt : f.jf;
        break;
      }
      // RET may return either the accumulator or the constant in k.
      case BPF_RET: return BPF_RVAL(f.code) == BPF_A ? a : f.k;
      case BPF_MISC:
        // Any MISC opcode other than TAX is treated as TXA, copying X into A.
        if (BPF_MISCOP(f.code) == BPF_TAX) x = a;
        else a = x;
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Returns 0 when there is no program or the interpreter fails; 0 matches none of the values the
// tests expect, so such a failure also shows in their own checks.
uint32_t decide(uint32_t arch, int32_t nr) {
  const SeccompProgram* p = seccomp_filter();
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return 0;
  Data d{};
  d.nr = nr;
  d.arch = arch;
  auto r = run_bpf(p->instructions, d);
  EXPECT_TRUE(r.has_value()) << "program fell off its end or used an unknown instruction";
  return r.value_or(0);
}

// SECCOMP_RET_ERRNO keeps the errno in the low 16 bits; 1 is EPERM on Linux.
constexpr uint32_t kEperm = SECCOMP_RET_ERRNO | 1;

TEST(SeccompProgram, DeniesTheListOnX86_64) {
  for (int nr : SECCOMP_DENIED_SYSCALLS) EXPECT_EQ(decide(AUDIT_ARCH_X86_64, nr), kEperm) << nr;
}

// Every number below 460 that is not on the deny list must come back as plain allow.
TEST(SeccompProgram, AllowsEverythingElseOnX86_64) {
  for (int nr = 0; nr < 460; ++nr) {
    if (std::find(SECCOMP_DENIED_SYSCALLS.begin(), SECCOMP_DENIED_SYSCALLS.end(), nr) != SECCOMP_DENIED_SYSCALLS.end()) {
      continue;
    }
    EXPECT_EQ(decide(AUDIT_ARCH_X86_64, nr), SECCOMP_RET_ALLOW) << nr;
  }
}

TEST(SeccompProgram, OtherAbisKillTheProcess) {
  const uint32_t x32_bit = 0x40000000;
  // The denied calls by their i386 numbers (mount 21, unshare 310, chroot 61) and plain getpid.
  for (int nr : {21, 310, 61, 20}) EXPECT_EQ(decide(AUDIT_ARCH_I386, nr), SECCOMP_RET_KILL_PROCESS) << nr;
  for (int nr : {165, 272, 39}) {
    // x32_bit | 39 gives 0x40000027, still a positive int32_t, so the cast keeps the arch field
    // x86-64 and only the number carries the x32 bit.
    EXPECT_EQ(decide(AUDIT_ARCH_X86_64, static_cast<int32_t>(x32_bit | nr)), SECCOMP_RET_KILL_PROCESS) << nr;
  }
  // A foreign architecture must be killed even for a number the program never lists.
  EXPECT_EQ(decide(AUDIT_ARCH_AARCH64, 40), SECCOMP_RET_KILL_PROCESS);
}

}  // namespace
}  // namespace sandbox::core

#include "service/ca_bundle.h"

#ifndef SANDBOX_CA_BUNDLE_PATH
#error "SANDBOX_CA_BUNDLE_PATH must name the PEM bundle to embed"
#endif

// The bundle goes into .rodata as it stands; a trailing NUL keeps it usable as a C string too.
asm(".section .rodata\n"
    ".balign 16\n"
    ".hidden sandbox_ca_bundle_begin\n"
    ".globl sandbox_ca_bundle_begin\n"
    "sandbox_ca_bundle_begin:\n"
    ".incbin \"" SANDBOX_CA_BUNDLE_PATH "\"\n"
    ".hidden sandbox_ca_bundle_end\n"
    ".globl sandbox_ca_bundle_end\n"
    "sandbox_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char sandbox_ca_bundle_begin[];
extern "C" const char sandbox_ca_bundle_end[];

namespace sandbox::service {

std::string_view embedded_ca_bundle() {
  return std::string_view(sandbox_ca_bundle_begin,
                          static_cast<size_t>(sandbox_ca_bundle_end - sandbox_ca_bundle_begin));
}

}  // namespace sandbox::service

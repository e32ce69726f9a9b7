#pragma once
// The public root certificates that HTTPS downloads trust: Debian's ca-certificates bundle,
// embedded into the binary at build time so that the host's store is not consulted at run time.

#include <string_view>

namespace sandbox::service {

// PEM text of the embedded bundle.
std::string_view embedded_ca_bundle();

}  // namespace sandbox::service

#pragma once
// The one way our code includes Asio: GCC 12 with Boost 1.74 needs <utility> first, and coroutine
// support must be switched on before the first Asio header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sandbox {
namespace asio = boost::asio;
}

#pragma once
// Precompiled for sandbox_rpc: Asio and Beast dominate its compile time.
#include "runtime/asio.h"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#pragma once
// One listening socket taken from by several I/O contexts: each gets a listener object of its
// own over the same socket, so that every thread with time to spare accepts connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/result.hpp"

namespace velmora::platform {

/// A listener on `executor` over the same listening socket as `listener` (its own descriptor of
/// it, closed with it; the socket stops listening once every such listener is closed), or the
/// system's error text.
Result<boost::asio::ip::tcp::acceptor, std::string> share_listener(
    boost::asio::ip::tcp::acceptor& listener, const boost::asio::any_io_executor& executor);

}  // namespace velmora::platform

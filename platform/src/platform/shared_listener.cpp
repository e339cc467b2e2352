/*
 * Gives a new acceptor on another executor over a duplicate descriptor of an existing listening
 * socket, or the error text of the first step that fails.
 */
#include "platform/shared_listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

Result<boost::asio::ip::tcp::acceptor, std::string> share_listener(
    boost::asio::ip::tcp::acceptor& listener, const boost::asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return unexpected(ec.message());
  // F_DUPFD_CLOEXEC takes the lowest free descriptor number with close-on-exec already set, so
  // started programs never inherit the copy.
  const int copy = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return unexpected(std::string(std::strerror(errno)));
  boost::asio::ip::tcp::acceptor shared(executor);
  shared.assign(protocol, copy, ec);
  if (ec) {
    ::close(copy);
    return unexpected(ec.message());
  }
  return shared;
}

}  // namespace velmora::platform

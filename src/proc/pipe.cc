#include "proc/pipe.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace qv::proc {
namespace {

using boost::system::error_code;

UniqueFd nonblocking(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  return fd;
}

bool is_cancel(const error_code& ec) { return ec == asio::error::operation_aborted; }

}  // namespace

PipeReader::PipeReader(asio::any_io_executor ex, UniqueFd fd) : stream_(ex, nonblocking(std::move(fd)).release()) {}

asio::awaitable<bool> PipeReader::fill(std::size_t max_bytes) {
  if (eof_ || !stream_.is_open()) co_return false;
  if (scratch_size_ < max_bytes) {
    scratch_ = std::make_unique_for_overwrite<char[]>(max_bytes);
    scratch_size_ = max_bytes;
  }
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch_.get(), max_bytes),
                                                  asio::as_tuple(asio::use_awaitable));
  if (n > 0) {
    if (head_ > 0) {
      buffer_.erase(0, head_);
      head_ = 0;
    }
    buffer_.append(scratch_.get(), n);
  }
  if (is_cancel(ec)) throw boost::system::system_error(ec);
  // Any error ends the stream; one other than the end is kept for the reader.
  if (ec) {
    eof_ = true;
    if (ec != asio::error::eof) read_error_ = ec;
  }
  co_return n > 0 || !eof_;
}

std::string PipeReader::take_rest() {
  if (head_ > 0) buffer_.erase(0, head_);
  head_ = 0;
  return std::exchange(buffer_, std::string());
}

asio::awaitable<std::optional<std::string>> PipeReader::read_line() {
  std::size_t scanned = 0;  // bytes past head_ already searched
  while (true) {
    auto nl = buffer_.find('\n', head_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(head_, nl - head_);
      head_ = nl + 1;
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      co_return line;
    }
    scanned = buffer_.size() - head_;
    bool more = co_await fill(65536);
    if (!more) break;
  }
  if (head_ == buffer_.size()) co_return std::nullopt;
  co_return take_rest();
}

asio::awaitable<std::optional<std::string>> PipeReader::read_chunk(std::size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 65536;
  while (head_ == buffer_.size()) {
    bool more = co_await fill(max_bytes);
    if (!more) co_return std::nullopt;
  }
  if (buffer_.size() - head_ <= max_bytes) co_return take_rest();
  std::string chunk = buffer_.substr(head_, max_bytes);
  head_ += max_bytes;
  co_return chunk;
}

asio::awaitable<std::string> PipeReader::read_all() {
  // (Each co_await result goes through a variable: g++ 12 miscompiles some
  // co_await expressions used directly as conditions.)
  bool more = true;
  while (more) more = co_await fill(65536);
  co_return take_rest();
}

void PipeReader::close() {
  error_code ignored;
  stream_.close(ignored);
}

PipeWriter::PipeWriter(asio::any_io_executor ex, UniqueFd fd) : stream_(ex, nonblocking(std::move(fd)).release()) {}

asio::awaitable<std::expected<void, Error>> PipeWriter::write(std::string_view bytes) {
  if (!stream_.is_open()) co_return std::unexpected(Error(Error::Kind::io, "write to child: stream is closed"));
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (is_cancel(ec)) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(Error(Error::Kind::io, "write to child: " + ec.message(), ec.value()));
  co_return std::expected<void, Error>();
}

void PipeWriter::close() {
  error_code ignored;
  stream_.close(ignored);
}

}  // namespace qv::proc

#pragma once

// Asynchronous ends of a child's standard streams.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "proc/error.h"
#include "proc/fd.h"

namespace qv::proc {

namespace asio = boost::asio;

// Reads a child's stdout or stderr. One reader task at a time.
class PipeReader {
 public:
  PipeReader(asio::any_io_executor ex, UniqueFd fd);

  // The next line without its "\n" (a "\r" before it is kept), the last line even
  // without a "\n"; nullopt at end of stream. Cancellation throws operation_aborted
  // and keeps buffered data for the next call.
  asio::awaitable<std::optional<std::string>> read_line();
  // Whatever arrives next, up to max_bytes; nullopt at end of stream.
  asio::awaitable<std::optional<std::string>> read_chunk(std::size_t max_bytes = 65536);
  // Everything up to end of stream.
  asio::awaitable<std::string> read_all();

  void close();

  // What ended the stream when a read failed instead of reaching the end;
  // clear while reading and after a clean end.
  const boost::system::error_code& read_error() const { return read_error_; }

 private:
  // Appends what arrives next to buffer_, first dropping the consumed head;
  // false at end of stream (a failed read ends it too).
  asio::awaitable<bool> fill(std::size_t max_bytes);
  // Everything buffered past the head; leaves the buffer empty.
  std::string take_rest();

  asio::posix::stream_descriptor stream_;
  // Unread bytes are buffer_[head_, size): lines are taken by moving head_,
  // and the taken prefix is dropped only when more bytes arrive.
  std::string buffer_;
  std::size_t head_ = 0;
  // Reads land here, uninitialised and reused, and only what arrived is
  // copied on: sizing buffer_ for each read would zero a whole read's room.
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
  bool eof_ = false;
  boost::system::error_code read_error_;
};

// Writes a child's stdin. One writer task at a time.
class PipeWriter {
 public:
  PipeWriter(asio::any_io_executor ex, UniqueFd fd);

  // Writes all of bytes; an Error of kind io when the child closed its end
  // ("Broken pipe") or the stream is closed. Cancellation throws operation_aborted.
  asio::awaitable<std::expected<void, Error>> write(std::string_view bytes);
  // Closes the stream, so the child reads end of file.
  void close();
  bool is_open() const { return stream_.is_open(); }

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace qv::proc

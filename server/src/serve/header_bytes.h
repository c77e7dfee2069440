// The request header as the client sent it. The HTTP parser (and its field store) drops the
// blanks around a field's value, but the bearer check must see a value byte for byte: a key
// followed by a blank or a tab is not the key. The header's bytes are kept while it is read, and
// the `authorization` values handed to the routes are those that were sent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "serve/routes.h"

namespace serve::http {

// A dynamic buffer over another one that copies every byte taken from it into `kept`: handed to
// the header read, it keeps exactly the bytes the parser used.
class KeepingBuffer {
 public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

  KeepingBuffer(boost::beast::flat_buffer& inner, std::string& kept) : inner_(&inner), kept_(&kept) {}

  std::size_t size() const { return inner_->size(); }
  std::size_t max_size() const { return inner_->max_size(); }
  std::size_t capacity() const { return inner_->capacity(); }
  const_buffers_type data() const { return inner_->data(); }
  mutable_buffers_type prepare(std::size_t n) { return inner_->prepare(n); }
  void commit(std::size_t n) { inner_->commit(n); }
  void consume(std::size_t n) {
    const auto bytes = inner_->data();
    kept_->append(static_cast<const char*>(bytes.data()), std::min(n, bytes.size()));
    inner_->consume(n);
  }

 private:
  boost::beast::flat_buffer* inner_;
  std::string* kept_;
};

// The values of the fields called `name` (any letter case) in a header block (request line,
// fields, blank line), in order: the blanks after the colon are dropped, those before the line
// end are kept. A value continued on the next line keeps its line break (and so is no visible text).
std::vector<std::string_view> field_values_as_sent(std::string_view header_block, std::string_view name);

// The parsed header fields with their `authorization` values put back as sent in `header_block`.
routes::RequestHeaders headers_as_sent(routes::RequestHeaders parsed, std::string_view header_block);

}  // namespace serve::http

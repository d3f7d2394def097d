/*
 * Checks the offset against line_count and cuts the consumer to MAX_CONSUMER_LENGTH before
 * request_checked sees the request. For example, offset 16 on a 16-line chip fails here with no
 * system code.
 */
#include "platform/gpio.hpp"

namespace platform {

std::expected<std::unique_ptr<GpioLine>, Error> GpioChip::request_line(LineRequest request) {
  if (request.offset >= line_count()) {
    return std::unexpected(Error{Error::Kind::GpioOffsetOutOfRange, {}, request.offset});
  }
  if (request.consumer.size() > MAX_CONSUMER_LENGTH) {
    request.consumer.resize(MAX_CONSUMER_LENGTH);
  }
  return request_checked(request);
}

} // namespace platform

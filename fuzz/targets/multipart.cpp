// An upload body: the first line is the Content-Type header's value, the rest the body, fed to
// the form reader in pieces whose sizes come from the input too.
#include "miner_utils/api/multipart.hpp"
#include "fuzz/target.hpp"

KESTROM_FUZZ_TARGET(multipart) {
  std::string_view rest = fuzz::text(data);
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) {
    return;
  }
  const auto boundary = miner_utils::api::multipart_boundary(rest.substr(0, end));
  rest.remove_prefix(end + 1);
  if (!boundary) {
    return;
  }
  miner_utils::api::MultipartParser parser(*boundary);
  std::vector<miner_utils::api::MultipartEvent> events;
  // The body's last byte sets the piece size, so one input covers many splits.
  const std::size_t piece = rest.empty() ? 1 : 1 + static_cast<unsigned char>(rest.back()) % 64;
  while (!rest.empty()) {
    const auto bytes = rest.substr(0, piece);
    rest.remove_prefix(bytes.size());
    if (!parser.feed(bytes, events)) {
      return;
    }
    events.clear();
  }
  (void)parser.finish();
}

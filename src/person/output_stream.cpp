#include "person/output_stream.h"

WriteResult WriteAll(OutputStream stream, std::string_view bytes) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const WriteResult transfer = WriteOnce(stream, bytes.substr(count));
    if (transfer.Error) {
      return {count, transfer.Error};
    }
    // A stream that takes nothing without saying why would never take the rest.
    if (transfer.Count == 0) {
      return {count, std::make_error_code(std::errc::io_error)};
    }
    count += transfer.Count;
  }
  return {count, {}};
}

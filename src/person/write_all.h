#pragma once

#include <string_view>
#include <system_error>

#include "person/output_stream.h"

// WriteAll, as every system has it, around that system's one transfer: transfer(rest)
// hands the stream the start of rest and says how many bytes it took, or why it failed.
// Each system's own file instantiates it with its transfer, which the compiler can then
// build into the loop.
template <typename Transfer>
WriteResult WriteAllBy(std::string_view bytes, Transfer transfer) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const WriteResult taken = transfer(bytes.substr(count));
    if (taken.Error) {
      return {count, taken.Error};
    }
    // A stream that takes nothing without saying why would never take the rest.
    if (taken.Count == 0) {
      return {count, std::make_error_code(std::errc::io_error)};
    }
    count += taken.Count;
  }
  return {count, {}};
}

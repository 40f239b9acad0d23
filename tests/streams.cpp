#include "streams.h"

#include <stdexcept>

void Require(bool succeeded, const char* what) {
  if (!succeeded) {
    throw std::runtime_error(what);
  }
}

OutputStream OpenBroken(Broken why) {
  if (why == Broken::FullDevice) {
    return OpenFullDevice();
  }
  IgnoreBrokenPipes();
  const Pipe pipe = OpenPipe();
  Close(pipe.ReadEnd);
  if (why == Broken::Closed) {
    Close(pipe.WriteEnd.Handle);
  }
  return pipe.WriteEnd;
}

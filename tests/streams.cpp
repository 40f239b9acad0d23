/*
 * Turns a failed step of the tests into an exception whose text begins with whose failure it is,
 * and builds the streams that refuse writes from pieces each system supplies.
 */
#include "streams.h"

#include <stdexcept>
#include <string>

#include "rig_facts.h"

void Require(bool succeeded, const char* what) {
  if (!succeeded) {
    throw std::runtime_error(std::string(RigWhoseRig) + ": " + what);
  }
}

void Made(bool succeeded, const char* what) {
  if (succeeded) {
    return;
  }
  // Both calls read the system's last error, so they come before the message is built, which could
  // change it.
  const bool systemWasShort = SystemWasShort();
  const std::string why = LastError();
  if (systemWasShort) {
    throw std::runtime_error(std::string(RigWhoseMachine) + ": it could not make " + what + ": " +
                             why);
  }
  throw std::runtime_error(std::string(RigWhoseRig) + ": " + what + " could not be made: " + why);
}

OutputStream OpenBroken(Broken why) {
  if (why == Broken::FullDevice) {
    return OpenFullDevice();
  }
  IgnoreBrokenPipes();
  const Pipe pipe = OpenPipe();
  Close(pipe.ReadEnd);
  if (why == Broken::Closed) {
    // The caller gets a handle that is already closed: opening anything else before the write
    // could reuse its value.
    Close(pipe.WriteEnd.Handle);
  }
  return pipe.WriteEnd;
}

#pragma once

#include <functional>
#include <optional>
#include <string>

#include "person/output_stream.h"

// Streams of every kind a record line may meet, made the way each system makes them.

struct Pipe {
  OutputStream WriteEnd;
  std::intptr_t ReadEnd;
};

Pipe OpenPipe();

// A pipe whose write end does not block, already holding Filler, with Room bytes left.
struct FilledPipe {
  Pipe Ends;
  std::string Filler;
  std::size_t Room;
};

// Empty where the system has no pipe that stays full.
std::optional<FilledPipe> OpenHalfFullNonBlockingPipe();

// What a write into a full pipe did when a signal interrupted it while it waited, and
// room was made only after that.
struct InterruptedWrite {
  WriteResult Result;
  int Interruptions;
  std::string Received;  // what the reader got beyond the bytes that filled the pipe
};

// Empty where the system's calls are not interrupted by signals.
std::optional<InterruptedWrite> WriteWhileInterrupted(
    const std::function<WriteResult(OutputStream)>& write);

OutputStream OpenFile(const std::string& path);
// A stream that refuses every byte for want of room.
OutputStream OpenFullDevice();
void Close(std::intptr_t handle);
// Reads until end of file: close every write end first.
std::string ReadAll(std::intptr_t handle);
std::string TemporaryPath(const std::string& name);

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "person/output_stream.h"

// Streams of every kind a record line may meet, made the way each system makes them,
// each system in a file of its own.

// Throws, naming what failed, unless it succeeded.
void Require(bool succeeded, const char* what);

struct Pipe {
  OutputStream WriteEnd;
  NativeHandle ReadEnd;
};

Pipe OpenPipe();

// What the reader of a full pipe does once a write into it is seen waiting for room.
enum class Reader { Reads, InterruptsThenReads, Leaves };

struct WaitedWrite {
  WriteResult Result;
  int Interruptions;
  std::string Received;  // what the reader got beyond the bytes that filled the pipe
};

// Runs write into a pipe, blocking or not, that is full but for room bytes, while the
// reader acts. A blocking pipe has no room. Empty where the system has no pipe that
// stays full or no signals to interrupt a wait.
std::optional<WaitedWrite> WriteIntoFullPipe(bool nonBlocking, std::size_t room, Reader reader,
                                             const std::function<WriteResult(OutputStream)>& write);

// The unit in which a pipe holds bytes. A write into a pipe with no free unit takes only
// what fits into its last unit, and only a length's remainder after whole units.
std::size_t PipeUnit();

// A new file of this process's own in the temporary folder.
struct TemporaryFile {
  OutputStream Stream;
  std::string Path;
};

TemporaryFile CreateTemporaryFile();

// Why every write to a stream fails.
enum class Broken { NoReader, FullDevice, Closed };

// A stream whose every write fails for that reason. A pipe whose reader has gone makes
// writes fail rather than end the tests.
OutputStream OpenBroken(Broken why);
// The system's device that is always full, and a pipe whose reader has gone made to fail
// writes rather than end the process: what OpenBroken is made of.
OutputStream OpenFullDevice();
void IgnoreBrokenPipes();
// The error that Windows gives a write whose network connection has gone: on a socket
// (to the system, a pipe), its peer has reset or closed it; on a disk file, its network
// share has gone. Empty elsewhere, where no one error means both.
std::optional<std::error_code> NetworkNameDeleted();

void Close(NativeHandle handle);
// Reads until end of file: close every write end first.
std::string ReadAll(NativeHandle handle);

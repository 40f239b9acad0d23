#pragma once

#include <string>

#include "person/output_stream.h"

// Streams of every kind a record line may meet, made the way each system makes them,
// each system in a file of its own.

// Each throws unless it succeeded, in the words that say whose failure it is, which the
// driver reads in GoogleTest's account of the exception: a step of the test rig's own
// (Require), or the making of a stream or a process (Made), with the system's reason,
// which is the machine's failure where the system was short of what it asked.
void Require(bool succeeded, const char* what);
void Made(bool succeeded, const char* what);
// The system's reason for the last call that failed.
std::string LastError();
// Whether the last call that failed did because the system was short of what it asked.
bool SystemWasShort();

struct Pipe {
  OutputStream WriteEnd;
  NativeHandle ReadEnd;
};

Pipe OpenPipe();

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

void Close(NativeHandle handle);
// Reads until end of file: close every write end first.
std::string ReadAll(NativeHandle handle);

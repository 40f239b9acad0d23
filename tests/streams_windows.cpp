/*
 * Makes the same streams from Windows calls, whose failures Made explains through GetLastError.
 */
#include <windows.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <system_error>

#include "rig_facts.h"
#include "streams.h"

namespace {

constexpr std::size_t BufferSize = 4096;

}  // namespace

std::string LastError() { return std::system_category().message(static_cast<int>(GetLastError())); }

bool SystemWasShort() {
  const DWORD error = GetLastError();
  const std::initializer_list<DWORD> shortOf{RIG_SHORT_OF_WINDOWS};
  return std::any_of(shortOf.begin(), shortOf.end(), [error](DWORD code) { return code == error; });
}

Pipe OpenPipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Without security attributes neither handle is inherited by child processes, and size 0 leaves
  // the buffer to the system's default.
  Made(CreatePipe(&read, &write, nullptr, 0) != 0, "a pipe");
  return {{write}, read};
}

TemporaryFile CreateTemporaryFile() {
  std::array<char, MAX_PATH + 1> folder{};
  std::array<char, MAX_PATH + 1> path{};
  Made(GetTempPathA(folder.size(), folder.data()) != 0, "a temporary file: no temporary folder");
  // With 0 as its number, GetTempFileNameA picks an unused name and creates the empty file, which
  // is why the next call opens an existing one.
  Made(GetTempFileNameA(folder.data(), "per", 0, path.data()) != 0, "a temporary file's name");
  // Share mode 0 keeps the file from being opened again or deleted until this handle is closed, so
  // close it before removing the path.
  const HANDLE file = CreateFileA(path.data(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileA reports failure as INVALID_HANDLE_VALUE, not as null.
  Made(file != INVALID_HANDLE_VALUE, "a temporary file");
  return {{file}, path.data()};
}

// Under Wine the Linux device is reachable through the drive that maps the root.
OutputStream OpenFullDevice() {
  const HANDLE device =
      CreateFileA("Z:\\dev\\full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Made(device != INVALID_HANDLE_VALUE, "a stream to Z:\\dev\\full");
  return {device};
}

// Windows has no signal for it.
void IgnoreBrokenPipes() {}

void Close(NativeHandle handle) { CloseHandle(handle); }

std::string ReadAll(NativeHandle handle) {
  std::string bytes;
  std::array<char, BufferSize> buffer{};
  DWORD got = 0;
  // A pipe whose write ends are all closed makes ReadFile fail, while a disk file's end is a
  // success with 0 bytes; the loop stops on either.
  while (ReadFile(handle, buffer.data(), buffer.size(), &got, nullptr) != 0 && got > 0) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

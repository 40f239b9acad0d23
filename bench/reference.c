/* The least a program can do to print the program's output: the same write calls, one a
   line, with the same bytes, and nothing else. */
#include <unistd.h>

#include "person_output.h"

int main(void) {
  for (size_t line = 0; line < sizeof PersonOutputLines / sizeof PersonOutputLines[0]; ++line) {
    if (write(STDOUT_FILENO, PersonOutputLines[line].Bytes, PersonOutputLines[line].Size) < 0) {
    }
  }
  return 0;
}

/* The least a program can do to print the two record lines: the same two write
   calls with the same bytes, and nothing else. */
#include <unistd.h>

int main(void) {
  static const char first[] = "{Orim Quorst 21}\n";
  static const char second[] = "{Malun Zendry 22}\n";
  if (write(STDOUT_FILENO, first, sizeof first - 1) < 0) {
  }
  if (write(STDOUT_FILENO, second, sizeof second - 1) < 0) {
  }
  return 0;
}

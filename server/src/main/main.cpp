#include <cstdio>

int main() {
  std::fputs("Wendrill 1.1.2: the program is not built yet; only its libraries and tests exist.\n", stderr);
  return 1;
}

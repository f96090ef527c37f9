#include <cstdio>

int main() {
  std::puts("Tolvo Desktop: the program is being built; nothing runs yet.");
  return 0;
}

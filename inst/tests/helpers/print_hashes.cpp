// Prints "<name> <hash>" for each hash fixture: the hash tests compare a second process's values
// with their own.
#include <cinttypes>
#include <cstdio>

#include "inst/tests/hash_fixtures.h"

int main() {
  for (const auto& fixture : qxdk::testing::HashFixtures()) {
    std::printf("%s %016" PRIx64 "\n", fixture.name, fixture.make()->Hash());
  }
  return 0;
}

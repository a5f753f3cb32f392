// A small tour of the runtime: prints digests of its arguments (or of a fixed text).
#include <cstdio>
#include <cstring>

#include "kvxrt/kvxrt.h"

int main(int argc, char **argv) {
  const char *fallback[] = {"kvxrt"};
  char **texts = argc > 1 ? argv + 1 : const_cast<char **>(fallback);
  int count = argc > 1 ? argc - 1 : 1;
  for (int i = 0; i < count; ++i) {
    uint8_t digest[PTM_MD5_DIGEST_SIZE];
    ptmMd5(texts[i], std::strlen(texts[i]), digest);
    std::printf("md5(\"%s\") = ", texts[i]);
    for (uint8_t byte : digest) {
      std::printf("%02x", byte);
    }
    std::printf("\n");
  }
  return 0;
}

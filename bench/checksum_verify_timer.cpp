// Times KELOChecksumListVerify of one directory: prints the result and the nanoseconds.
#include <chrono>
#include <cstdio>

#include "kelo_boot.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: checksum_verify_timer DIR\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const int result = KELOChecksumListVerify(argv[1]);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    printf("%d %lld\n", result, static_cast<long long>(std::chrono::nanoseconds(elapsed).count()));
    return result == 0 ? 0 : 1;
}

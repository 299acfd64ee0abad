// The sample product of the demo and the end-to-end tests: it says which
// version it is and prints, one per line, exactly the arguments it received,
// so that a relaunch by the updater can be seen and checked.
#include <unistd.h>

#include <cstdio>

#ifndef SAMPLE_PRODUCT_VERSION
#error "SAMPLE_PRODUCT_VERSION must be defined"
#endif

int main(int argc, char* argv[])
{
    std::printf("Sample Product %s is running (pid %ld).\n", SAMPLE_PRODUCT_VERSION, static_cast<long>(::getpid()));
    std::printf("Arguments received: %d\n", argc);
    // Each argument is written raw between the brackets, quotes included.
    for (int i = 0; i < argc; ++i)
        std::printf("  argv[%d]: [%s]\n", i, argv[i]);
    std::fflush(stdout); // NOLINT(cert-err33-c): exiting, with no one left to tell
    return 0;
}

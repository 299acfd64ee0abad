// Test helper: records the argv it was started with (NUL-separated, argv[0] first)
// and its own executable path into the file named by ARGV_RECORD_FILE, then exits
// with the status given in ARGV_RECORD_STATUS (0 if unset).
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

int main(int argc, char* argv[])
{
    const char* file = std::getenv("ARGV_RECORD_FILE");
    if (file == nullptr)
        return 100;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    out.write(self, n > 0 ? n : 0);
    out.put('\0');
    for (int i = 0; i < argc; ++i)
    {
        out << argv[i];
        out.put('\0');
    }
    out.close();
    const char* status = std::getenv("ARGV_RECORD_STATUS");
    return status != nullptr ? static_cast<int>(std::strtol(status, nullptr, 10)) : 0;
}

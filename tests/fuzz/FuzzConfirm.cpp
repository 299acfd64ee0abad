// The .confirm file as found on disk, read by the installer record's status
// computation next to a real 1000-byte installer file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "updatemanager/src/resources/Installer.h"

using namespace Norvale::UpdateManager;

namespace {
boost::filesystem::path sFolder;

void RemoveFolder()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(sFolder, ignored);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sFolder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("fuzz-confirm-%%%%-%%%%");
    boost::filesystem::create_directories(sFolder);
    std::atexit(RemoveFolder);
    std::ofstream(sFolder / "Product.dmg", std::ios::binary) << std::string(1000, 'x');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const boost::filesystem::path file = sFolder / "Product.dmg";
    const boost::filesystem::path confirm = sFolder / "Product.dmg.confirm";
    {
        std::ofstream out(confirm.string(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    Installer installer;
    installer.SetURLAndFile("http://h/Product.dmg", file);
    installer.SetStatus(kUnknown);
    installer.ComputeStatus("1.0", "2.0");

    const bool mentionsSize = std::string(reinterpret_cast<const char*>(data), size).find("1000") != std::string::npos;
    switch (installer.GetStatus())
    {
    case kInstallerAvailable:
        // Only a confirm file that records the file's size confirms it, and it stays.
        if (!mentionsSize || installer.GetStartingPosition() != 0 || !boost::filesystem::exists(confirm))
            abort();
        break;
    case kDownloadPaused:
        // Anything else is an unconfirmed download: resumed at the end, confirm gone.
        if (installer.GetStartingPosition() != 1000 || boost::filesystem::exists(confirm))
            abort();
        break;
    default:
        abort();
    }
    return 0;
}

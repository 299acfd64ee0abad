// The engine's side of the download benchmarks (bench/run.sh runs it against
// curl and md5sum):
//   bench_download download <url> <output> [expected-md5]
//       one DownloaderBackgrounder job, from scratch; with a checksum it also
//       verifies, as the program does; exit status 0 only for a verified download
//   bench_download md5 <file>
//       Check::ComputeChecksum; prints the digest
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

using Norvale::UpdateManager::Check;
using Norvale::UpdateManager::DownloaderBackgrounder;

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "md5") == 0)
    {
        const std::string digest = Check::ComputeChecksum(argv[2]);
        std::cout << digest << "  " << argv[2] << "\n";
        return digest.empty() ? 1 : 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "download") == 0)
    {
        DownloaderBackgrounder::Data data;
        data.mUrl = argv[2];
        data.mPath = argv[3];
        data.mExpectedChecksum = argc >= 5 ? argv[4] : "";
        data.mStartingPosition = 0;
        int status = 0;
        {
            DownloaderBackgrounder job("bench");
            job.StartDownload(data);
            std::promise<void> done;
            job.mActive->Send([&done] { done.set_value(); });
            done.get_future().wait();
            status = job.mStatus;
        }
        const bool ok = status == DownloaderBackgrounder::kDownloadCompleted;
        if (!ok)
            std::cerr << "download ended with status " << status << "\n";
        return ok ? 0 : 1;
    }
    std::cerr << "usage: bench_download download <url> <output> [expected-md5]\n"
                 "       bench_download md5 <file>\n";
    return 2;
}

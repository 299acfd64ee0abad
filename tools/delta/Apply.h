#pragma once

// Builds a delta's new product folder in a staging folder from the live one:
// the live folder must be the delta's base (its tree hashes to the base tree);
// members are written as the package gives them (a patch is expanded against
// the live file of the same path); everything else the base holds and the
// delta neither replaces nor removes is copied (a reflink where the file
// system has one, else copy_file_range); and the result must hash to the
// manifest's tree. Only staging is written; the live folder is only read,
// always through descriptors opened without following symlinks.

#include "tools/delta/Tree.h"
#include "tools/trust/Manifest.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Norvale::Delta {
// The first words of the reason when the live folder is not the delta's base.
inline const char* const kBaseDiffers = "base differs";

class DeltaBuilder
{
public:
    DeltaBuilder(const Trust::DeltaManifest& delta, int liveFd, int stagingFd);

    // False with a reason starting "base differs" when the live folder does not hash to the base tree.
    bool CheckBase(std::string& error);
    // The package's members in its order (after CheckBase): a folder, or a file's zstd frame.
    bool AddFolder(const std::string& path, std::string& error);
    bool AddFile(const std::string& path, bool executable, const std::string& frame, std::string& error);
    // Copies what is unchanged, then checks that every member came and the staged tree is the manifest's.
    bool Finish(std::string& error);

private:
    bool Removed(const std::string& path) const;
    int OpenFolder(int rootFd, const std::string& path, bool create, std::string& error) const;

    const Trust::DeltaManifest& mDelta;
    int mLiveFd;
    int mStagingFd;
    bool mBaseChecked = false;
    std::vector<TreeEntry> mBase;
    std::map<std::string, const TreeEntry*> mBaseByPath;
    std::map<std::string, const Trust::DeltaMember*> mMembers;
    std::set<std::string> mRemoved;
    std::set<std::string> mWritten;
};

// Copies the whole of `from` into `to` (both regular files): a reflink when the file system
// makes one, else copy_file_range, else read and write. False with errno set.
bool CloneFile(int from, int to, uint64_t size);
} // namespace Norvale::Delta

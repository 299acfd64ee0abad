#pragma once

// A delta package: the manifest of a full package plus "base" and "tree"
// (tools/trust/Manifest.h), then, in path order, the folders the new release
// adds and one member per new or changed file, a zstd frame: a patch against
// the base file of the same path, or the whole file when that is smaller.
// Members are named below the target, as in a full package; the manifest's
// paths are relative to the product folder. Unchanged files are not carried.

#include "tools/trust/Manifest.h"

#include <string>

namespace Norvale::Publish {
// Writes the delta from the folder `baseDir` (release `baseVersion`) to the folder `newDir`, for
// the release `release` (sku, version, folder), to `fd`. `delta` receives what its manifest says.
bool WriteDeltaPackage(const std::string& baseDir, const std::string& baseVersion, const std::string& newDir,
                       const Trust::Manifest& release, int fd, Trust::DeltaManifest& delta, std::string& error);

// The manifest text of a delta.
std::string DeltaManifestText(const Trust::Manifest& release, const Trust::DeltaManifest& delta);

// Extracts the product folder `folder` of the package `packagePath` (a full package, members named
// relative to the target) into the empty folder `outDir`. False with a reason.
bool ExtractFolder(const std::string& packagePath, const std::string& folder, const std::string& outDir,
                   std::string& error);
} // namespace Norvale::Publish

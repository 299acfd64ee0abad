#pragma once

// File contents in a delta: zstd frames, either the whole file compressed or
// a patch, which is the new file compressed with the base file as its prefix
// dictionary (what `zstd --patch-from` does). Expanding is bounded: the frame
// must give exactly the size the signed manifest names, and never more.

#include <cstdint>
#include <string>

namespace Norvale::Delta {
// The whole of `content`, compressed; `quick` trades size for speed, to estimate.
bool CompressWhole(const std::string& content, std::string& frame, std::string& error, bool quick = false);

// `content` as a patch against `base`.
bool MakePatch(const std::string& base, const std::string& content, std::string& frame, std::string& error);

// Expands `frame` (against `base` when non-null) into `content`, which must come out at exactly
// `size` bytes. False with a reason for a damaged frame, a wrong size, or output past `size`.
bool Expand(const std::string& frame, const std::string* base, uint64_t size, std::string& content, std::string& error);
} // namespace Norvale::Delta

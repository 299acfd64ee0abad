#pragma once

// What the helper decides about product folders before it lets the installer replace one, and the
// recovery of what an interrupted install left beside them.
//
// A product is one folder of the target (its manifest names it). The helper keeps, per target and
// SKU, the last version it installed and that product's folder (state "versions"), and the folder
// carries its own record (.norvale-installed), which survives the helper's state. Before an install
// it notes the folder as pending (state "pending", flushed), so that a cut first install, which has
// no record anywhere yet, is still found by recovery.

#include <functional>
#include <string>
#include <vector>

#include "tools/helper/TrustedInstall.h"
#include "tools/trust/Manifest.h"

namespace Norvale {
namespace Helper {

using LogLine = std::function<void(const std::string&)>;

struct StateRecord
{
    std::string sku;
    std::string version;
    std::string folder; // empty in a record written before products were folders
};

// The text of a state record and back: the version, then the folder, one per line.
// The whole of a small file that is not a symbolic link (its first 4 KiB); false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& text);
// "/" and "%" written as %2F and %25, so a text names one file in the state folder.
std::string EncodeName(const std::string& text);

std::string StateRecordText(const std::string& version, const std::string& folder);
StateRecord ParseStateRecord(const std::string& sku, const std::string& text);

// Every state record of the settings' target.
std::vector<StateRecord> ReadStateRecords(const InstallSettings& settings);

// Whether `manifest` may replace its folder of the target: not inside, holding or being another SKU's
// folder (as the state or a record in the target says), and not older than the version recorded in
// the live folder or in the state, whichever is higher. False with the reason. A folder without any
// record is logged as a first install.
bool MayInstall(const InstallSettings& settings, const Trust::Manifest& manifest, const LogLine& log,
                std::string& error);

// Notes (flushed to disk) that `folder` is about to be replaced, and forgets it again.
bool NotePending(const InstallSettings& settings, const std::string& folder, std::string& error);
void ClearPending(const InstallSettings& settings, const std::string& folder);

// Removes every hidden sibling an interrupted install left beside a product folder the state knows
// (recorded or pending) and at the top of the target, logging each; then forgets the pending notes.
// Nothing else is touched: the live folders are always whole. False when a leftover stays.
bool RecoverLeftovers(const InstallSettings& settings, const LogLine& log);

} // namespace Helper
} // namespace Norvale

#pragma once

// Settings of the Linux stand-ins for the desktop tools. They are read from the
// environment each time a command line is built, so tests and demos can point
// the installer at a sandbox. Nothing outside platform/system reads them.
//
//   UPDATER_TOOLS_DIR     folder holding "norvale-diskimage" and
//                         "norvale-pkginstaller"; unset: the ones built with
//                         this program (tools/diskimage, tools/pkginstaller).
//   UPDATER_INSTALL_ROOT  the folder packages are installed into (the
//                         installer's target); unset: the "target" of the
//                         helper's /etc/norvale/helper.conf, else
//                         $HOME/.local/share/norvale/root.
//   UPDATER_MOUNT_BASE    the base mount point for disk images; unset:
//                         $XDG_RUNTIME_DIR/Volumes/updatemanager, or without
//                         that $HOME/.cache/norvale/Volumes/updatemanager.
//   UPDATER_OPENER        program that opens a file for the user; unset:
//                         xdg-open from PATH (a missing opener makes the open
//                         command fail with status 127).
namespace Norvale::Platform::System::Linux {

inline constexpr const char* kToolsDirVariable = "UPDATER_TOOLS_DIR";
inline constexpr const char* kInstallRootVariable = "UPDATER_INSTALL_ROOT";
inline constexpr const char* kMountBaseVariable = "UPDATER_MOUNT_BASE";
inline constexpr const char* kOpenerVariable = "UPDATER_OPENER";

inline constexpr const char* kHelperConfigFile = "/etc/norvale/helper.conf";

inline constexpr const char* kDiskImageToolName = "norvale-diskimage";
inline constexpr const char* kPackageInstallerToolName = "norvale-pkginstaller";

} // namespace Norvale::Platform::System::Linux

/*
 * Whether a file system lets programs start. A home (or any folder) on a
 * file system mounted noexec holds a host that no browser can start,
 * whatever its mode: no chmod or fresh copy mends that, only a mount
 * without noexec or a host kept elsewhere.
 */
#ifndef RAVLO_BRIDGE_NOEXEC_MOUNT_H
#define RAVLO_BRIDGE_NOEXEC_MOUNT_H

#include <filesystem>

namespace ravlo_bridge {

/*
 * Where the noexec file system that holds path (or, while path is not
 * there, its nearest folder that is) is mounted; empty when programs may
 * start there, or when that cannot be told.
 */
std::filesystem::path noexec_mount_of(const std::filesystem::path &path);

} // namespace ravlo_bridge

#endif

/*
 * Who a per-user host runs as when root checks it. A browser runs a host
 * as the user whose browser it is; root checking that user's home (sudo
 * keeps HOME) must not run the user's program with root's rights, so it
 * runs it as the home's owner instead.
 */
#ifndef RAVLO_BRIDGE_HOST_IDENTITY_H
#define RAVLO_BRIDGE_HOST_IDENTITY_H

#include <filesystem>
#include <optional>

#include "host_process.h"

namespace ravlo_bridge {

/*
 * nullopt: run it as we are (we are not root, or the home and the manifest
 * are root's own). Otherwise the owner of the home, or, in root's home,
 * of the manifest: their uid, primary group and supplementary groups.
 */
std::optional<run_identity> per_user_identity(const std::filesystem::path &home,
    const std::filesystem::path &manifest = {});

} // namespace ravlo_bridge

#endif

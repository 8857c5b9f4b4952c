#pragma once

// Facts of the build itself, set by CMake from the project's own declaration.
namespace build_info {

// The version of the build: CMake's project version is the one place it is set, so the
// settings page, backups, the cloud service, `quorvina --version` and the package name agree.
inline constexpr const char* APP_VERSION = QUORVINA_VERSION;

}  // namespace build_info

#pragma once
// The status command's own version, in one place for its version resource
// (Halmo_Status.rc) and for --version.

#define HALMO_STATUS_VERSION_MAJOR 1
#define HALMO_STATUS_VERSION_MINOR 0
#define HALMO_STATUS_VERSION_PATCH 0
#define HALMO_STATUS_VERSION_TEXT "1.0.0"

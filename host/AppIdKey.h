#pragma once
// Where the module's registration lives under HKEY_CLASSES_ROOT: read by the
// entry to choose the mode, written by the installation tasks.

#include "host/Guids.h"

inline constexpr char kAppIdsKey[] = "AppID";
inline constexpr char kAppIdKey[] = HALMO_APPID_TEXT;
// Its presence alone marks service mode.
inline constexpr char kLocalServiceValue[] = "LocalService";
inline constexpr char kServiceParametersValue[] = "ServiceParameters";

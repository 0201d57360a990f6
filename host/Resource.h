#pragma once
// Resource identifiers of the executable, shared by the code and Halmo_01.rc.

#define IDS_SERVICENAME 100  // string: the service's name
#define IDR_APPID 100        // "REGISTRY": the AppID registrar script
#define IDR_TYPELIB 1        // "TYPELIB": the type library

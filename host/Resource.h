#pragma once
// Resource identifiers of the executable, shared by the code and Halmo_01.rc.

#define IDS_SERVICENAME 100  // string: the service's name, HALMO_SERVICE_NAME
#define IDR_APPID 100        // "REGISTRY": the AppID registrar script
#define IDR_TYPELIB 1        // "TYPELIB": the type library

// The service's name, the text of string IDS_SERVICENAME. The executable
// loads it from its resources; Halmo_Status.exe, which carries no such
// resource, takes it from here.
#define HALMO_SERVICE_NAME "Vesk_NurvoD"

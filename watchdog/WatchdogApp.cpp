// Placeholder until the watchdog arrives: it starts nothing and stops nothing.
#include "watchdog/WatchdogApp.h"

WatchdogApp TheWatchdogApp;

ServiceChecker::ServiceChecker() : Probes{} {}
ServiceChecker::~ServiceChecker() = default;

WatchdogApp::~WatchdogApp() = default;

bool WatchdogApp::Start(base::String) { return true; }

void WatchdogApp::Stop() {}

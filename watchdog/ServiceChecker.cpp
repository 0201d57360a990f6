#include "watchdog/ServiceChecker.h"

ServiceChecker::ServiceChecker() : Probes{} {}

ServiceChecker::~ServiceChecker() {}

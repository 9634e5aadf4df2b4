#pragma once

// What every program of the product plugs in at start-up below its windows: the log as the platform's error
// sink, the delete and edit flows behind the service list, the login-item sync after list writes, and the list
// reader behind the login-item decision.
class ProgramSetup {
public:
    static void installCommonServices();
};

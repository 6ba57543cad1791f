#pragma once
// The user-mode test launcher (kernel/usertest/): runs the test programs the
// boot option usertest= names, from PID 1 once booting is done.
void usertest_run(void);
// Whether usertest= asked for programs: PID 1 then runs them in place of an
// init program and mounts no root.
bool usertest_wanted(void);
// Gives the calling program descriptors 1 and 2 on the console.
int usertest_open_console(void);

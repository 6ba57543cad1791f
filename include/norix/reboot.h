#pragma once
// The machine's restart, halt and power-off entries.
void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_shutdown(void);

#pragma once

// Whether Caps Lock is on, asked of the default X display on a connection of its own. Without a
// reachable display it logs an error and answers false.
bool IsCapsLockOn();

// Why a sleep was refused, as the sleep step and the wake sources name it.
#pragma once

// Why the last expiry of the idle timer did not put the machine to sleep
// although nothing kept it awake: it could not have come back, or it must be
// up again too soon.
enum class SleepRefusal {
    none,
    nothing_can_wake,  // no interface ready for a magic packet and no wake alarm
    alarm_not_kept,    // the clock did not keep the wake alarm
    wake_alarm_due,    // the next wake time is less than two minutes away
    timer_due,         // a systemd timer elapses before the shortest sleep is over
    wakeup_event,      // the kernel's wake-up handshake was refused
};

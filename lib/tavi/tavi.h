// Core runtime start: initialisation before the scheduler, the scheduler start
// and the init thread's release loop.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void tavi_init(void);
void tavi_run(void);
void tavi_background(void);

// The device's reset entry after the platform's own set-up. Never returns.
int tavi_main(void);

#ifdef __cplusplus
}
#endif

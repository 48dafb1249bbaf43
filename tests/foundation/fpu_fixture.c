/*
 * Switches the loading thread to upward rounding before fixture_answer can be called.
 */
#include <fenv.h>

__attribute__((constructor)) static void change_rounding(void) { fesetround(FE_UPWARD); }

int fixture_answer(void) { return 42; }

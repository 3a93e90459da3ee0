// What the test entry point sets up for every test process.
#ifndef PLAIT_TEST_ENV_H
#define PLAIT_TEST_ENV_H

// The history directory of this test process (also in CHRON_DIR).
const char *test_history_dir();

#endif

/* A tiny shared library for the library loader's tests; built twice, as
 * lib<name>.so and <name>.so, with different identities. */
static int initialize_calls;

int kvtest_library_id(void) { return KVTEST_LIBRARY_ID; }

#ifdef KVTEST_WITH_INITIALIZE
void kvtest_initialize(void) { ++initialize_calls; }
#endif

int kvtest_initialize_calls(void) { return initialize_calls; }

// The AddressSanitizer defaults of every program of a sanitizer build (ASAN_OPTIONS still
// overrides them).
//
// intercept_tls_get_addr=0: clang 14's runtime records the bounds of each dynamic TLS block, and
// when a block happens to start 16 bytes past a page boundary it takes the two words before it as
// a header giving the real bounds, a header glibc has not written since 2.25. The range it then
// records is whatever those words held; LeakSanitizer scans it at exit and its tracer dies
// ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal error") after a clean run.
// Without the interception dynamic TLS blocks are not scanned as roots of their own.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options();

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

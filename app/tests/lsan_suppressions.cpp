// The app tests start the runtime's online checks (update feed, internet light) on threads of
// their own; one that is still inside OpenSSL when the test process ends leaves OpenSSL's
// per-thread state behind. Only allocations made inside OpenSSL are passed over.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n"; }

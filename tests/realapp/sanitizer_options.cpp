// WebKit's JavaScriptCore trips UBSan's vptr check inside shared_ptr helpers it shares with us,
// and GLib, GTK and WebKit keep one-time allocations for the life of the process.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" TOLVARIN_UBSAN_SUPPRESSIONS;
}
extern "C" const char* __lsan_default_options() { return "suppressions=" TOLVARIN_LSAN_SUPPRESSIONS; }
